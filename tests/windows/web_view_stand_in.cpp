// TEST-ONLY stand-in for the web view of the Windows backend, linked into
// orvanta-with-web-view-stand-in.exe and never into orvanta.exe. WebView2
// cannot run under Wine; with this in its place everything else is the real
// program. It serves nothing and shows nothing: it records each navigation
// asked of it, one address per line, in the file named by
// ORVANTA_STAND_IN_NAVIGATIONS (when set), so tests see what the window
// would show. ORVANTA_STAND_IN_CALL=<facility>/<operation> makes it call that
// bridge operation once, with no arguments, as the packaged page it first
// shows would (a POST from the packaged origin); the variable is then
// removed, so a program this one starts does not call it again. Several
// operations separated by "," are called one after the other, each once the
// previous one is answered; groups separated by ";" are for this program and
// the ones it starts in turn (each takes the first group and passes the
// rest on). Answers go to standard error and, one line each
// ("<operation> <status> <body>"), to the file ORVANTA_STAND_IN_ANSWERS names.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

void record_answer(const std::string& operation, const SchemeResponse& response) {
    std::fprintf(stderr, "stand-in: the call was answered %d %s\n", response.status, response.body.c_str());
    std::fflush(stderr);
    const wchar_t* log = ::_wgetenv(L"ORVANTA_STAND_IN_ANSWERS");
    if (!log || !*log) return;
    if (std::FILE* file = ::_wfopen(log, L"ab")) {
        std::fprintf(file, "%s %d %s\n", operation.c_str(), response.status, response.body.c_str());
        std::fclose(file);
    }
}

// This program's operations, taken out of the environment; the groups after
// the first stay there for the program this one starts.
std::vector<std::string> take_calls() {
    const wchar_t* value = ::_wgetenv(L"ORVANTA_STAND_IN_CALL");
    if (!value || !*value) return {};
    const std::string calls = platform::win32::utf8(value);
    const auto group_end = calls.find(';');
    const std::string rest = group_end == std::string::npos ? std::string() : calls.substr(group_end + 1);
    ::SetEnvironmentVariableW(L"ORVANTA_STAND_IN_CALL", rest.empty() ? nullptr : platform::win32::wide(rest).c_str());
    ::_wputenv((L"ORVANTA_STAND_IN_CALL=" + platform::win32::wide(rest)).c_str());
    std::vector<std::string> operations;
    std::size_t begin = 0;
    const std::string group = calls.substr(0, group_end);
    while (begin <= group.size()) {
        const auto comma = std::min(group.find(',', begin), group.size());
        if (comma > begin) operations.push_back(group.substr(begin, comma - begin));
        begin = comma + 1;
    }
    return operations;
}

// The calls still to make, one at a time, from the loop (a timer polls, as
// answers may come on a worker thread).
struct PendingCalls {
    std::vector<std::string> operations;
    std::size_t next = 0;
    std::atomic<bool> answered{true};
    std::function<void(const std::string&)> call;
};

PendingCalls& pending_calls() {
    static PendingCalls calls;
    return calls;
}

class StandInWebView final : public WebView {
public:
    StandInWebView(const WebViewSetup& setup, WebViewEvents events) {
        record_navigation(setup.start_url);
        auto operations = take_calls();
        if (operations.empty() || !events.scheme_request) return;
        SchemeRequest request;
        request.method = "POST";
        request.origin = config::packaged_origin();
        request.window_label = setup.label;
        request.web_view_label = setup.label;
        request.read_body = [](std::size_t) { return std::string(R"({"page":"stand-in","args":{}})"); };
        auto& calls = pending_calls();
        calls.operations = std::move(operations);
        calls.call = [scheme_request = std::move(events.scheme_request), request](const std::string& operation) {
            SchemeRequest made = request;
            made.uri = "orvanta://ipc/" + operation;
            scheme_request(std::move(made), [operation](SchemeResponse response) {
                record_answer(operation, response);
                pending_calls().answered = true;
            });
        };
        // From the loop once the window is made, as a page's request arrives.
        ::SetTimer(nullptr, 0, 200, [](HWND, UINT, UINT_PTR timer, DWORD) {
            auto& calls = pending_calls();
            if (!calls.answered) return;
            if (calls.next == calls.operations.size()) {
                ::KillTimer(nullptr, timer);
                return;
            }
            calls.answered = false;
            calls.call(calls.operations[calls.next++]);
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
