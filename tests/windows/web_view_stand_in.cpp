// TEST-ONLY stand-in for the web view of the Windows backend, linked into
// orvanta-with-web-view-stand-in.exe and never into orvanta.exe. WebView2
// cannot run under Wine; with this in its place everything else is the real
// program. It serves nothing and shows nothing: it records each navigation
// asked of it, one address per line, in the file named by
// ORVANTA_STAND_IN_NAVIGATIONS (when set), so tests see what the window
// would show. ORVANTA_STAND_IN_CALL=<facility>/<operation> makes it call that
// bridge operation once, with no arguments, as the packaged page it first
// shows would (a POST from the packaged origin); the variable is then
// removed, so a program this one starts does not call it again.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "config/packaged_content.hpp"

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

std::function<void()>& pending_call() {
    static std::function<void()> call;
    return call;
}

// The operation asked for, taken out of the environment.
std::string take_call() {
    const wchar_t* call = ::_wgetenv(L"ORVANTA_STAND_IN_CALL");
    if (!call || !*call) return {};
    std::string taken = platform::win32::utf8(call);
    ::SetEnvironmentVariableW(L"ORVANTA_STAND_IN_CALL", nullptr);
    ::_wputenv(L"ORVANTA_STAND_IN_CALL=");
    return taken;
}

class StandInWebView final : public WebView {
public:
    StandInWebView(const WebViewSetup& setup, WebViewEvents events) {
        record_navigation(setup.start_url);
        const std::string call = take_call();
        if (call.empty() || !events.scheme_request) return;
        SchemeRequest request;
        request.method = "POST";
        request.uri = "orvanta://ipc/" + call;
        request.origin = config::packaged_origin();
        request.window_label = setup.label;
        request.web_view_label = setup.label;
        request.read_body = [](std::size_t) { return std::string(R"({"page":"stand-in","args":{}})"); };
        // From the loop once the window is made, as a page's request arrives.
        pending_call() = [scheme_request = std::move(events.scheme_request), request]() mutable {
            // The answer goes to standard error, for a test that fails.
            scheme_request(std::move(request), [](SchemeResponse response) {
                std::fprintf(stderr, "stand-in: the call was answered %d %s\n", response.status,
                             response.body.c_str());
                std::fflush(stderr);
            });
        };
        ::SetTimer(nullptr, 0, 200, [](HWND, UINT, UINT_PTR timer, DWORD) {
            ::KillTimer(nullptr, timer);
            if (auto call = std::exchange(pending_call(), nullptr)) call();
        });
    }
    void navigate(const std::string& url) override { record_navigation(url); }
    void fit_to_parent() override {}
    void focus() override {}
};

}  // namespace

// The stand-in needs no runtime.
Result<> check_web_view_runtime() { return {}; }

Result<std::unique_ptr<WebView>> create_web_view(WebViewSetup setup, WebViewEvents events) {
    return std::unique_ptr<WebView>(std::make_unique<StandInWebView>(setup, std::move(events)));
}

}  // namespace orvanta::shell::win32
