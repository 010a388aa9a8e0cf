// The web view inside a window of the Windows backend. The product hosts
// Microsoft Edge WebView2 (webview2_host.cpp); a test build, which cannot
// have WebView2 under Wine, links a stand-in in its place that records what
// it is asked to show and serves nothing. The runtime knows only this header.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "bridge/scheme_service.hpp"
#include "shell/shell.hpp"

namespace orvanta::shell::win32 {

struct WebViewSetup {
    HWND parent = nullptr;   // the window the web view fills
    std::string label;       // the window's (and its web view's) label
    std::string start_url;   // the first page, a packaged one
    std::string page_script; // runs at the start of every document, in every frame
    bool javascript = true;
    bool devtools = false;
};

// What the web view reports. Every callback runs on the UI thread.
struct WebViewEvents {
    // A request for the application's own scheme; answered through `respond`,
    // which may be called from any thread.
    std::function<void(SchemeRequest request, SchemeRespond respond)> scheme_request;
    // The document's title, for the window's title bar.
    std::function<void(const std::string& title)> title_changed;
    // A new document has replaced the old one (what it registered ends with it).
    std::function<void(const std::string& url)> document_replaced;
};

class WebView {
public:
    virtual ~WebView() = default;
    // Loads another address. Once the window has left the packaged pages for
    // another origin, no navigation takes it back to them. UI thread only.
    virtual void navigate(const std::string& url) = 0;
    // Fits the web view to the parent's client area (after it was resized).
    virtual void fit_to_parent() = 0;
    // Gives the web view the keyboard focus.
    virtual void focus() = 0;
    // Opens or closes the developer tools; false when this web view has none.
    virtual bool toggle_devtools() { return false; }
};

// Whether the web view can be used on this machine: an error whose message
// says what to install when it cannot. Called once, before any window.
Result<> check_web_view_runtime();

// Makes the web view of a window. It may come up asynchronously; requests made
// before then are kept and carried out in order. UI thread only.
Result<std::unique_ptr<WebView>> create_web_view(WebViewSetup setup, WebViewEvents events);

}  // namespace orvanta::shell::win32
