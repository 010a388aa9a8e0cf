// TEST-ONLY stand-in for the web view of the Windows backend, linked into
// orvanta-with-web-view-stand-in.exe and never into orvanta.exe. WebView2
// cannot run under Wine; with this in its place everything else is the real
// program. It serves nothing and shows nothing: it records each navigation
// asked of it, one address per line, in the file named by
// ORVANTA_STAND_IN_NAVIGATIONS (when set), so tests see what the window
// would show.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win32/text.hpp"
#include "platform/win32/web_view.hpp"

namespace orvanta::shell::win32 {

namespace {

void record_navigation(const std::string& url) {
    const wchar_t* log = ::_wgetenv(L"ORVANTA_STAND_IN_NAVIGATIONS");
    if (!log || !*log) return;
    if (std::FILE* file = ::_wfopen(log, L"ab")) {
        std::fprintf(file, "%s\n", url.c_str());
        std::fclose(file);
    }
}

class StandInWebView final : public WebView {
public:
    explicit StandInWebView(const WebViewSetup& setup) { record_navigation(setup.start_url); }
    void navigate(const std::string& url) override { record_navigation(url); }
    void fit_to_parent() override {}
    void focus() override {}
};

}  // namespace

// The stand-in needs no runtime.
Result<> check_web_view_runtime() { return {}; }

Result<std::unique_ptr<WebView>> create_web_view(WebViewSetup setup, WebViewEvents) {
    return std::unique_ptr<WebView>(std::make_unique<StandInWebView>(setup));
}

}  // namespace orvanta::shell::win32
