// The product's web view until the WebView2 host (webview2_host.cpp) is in
// place: it finds out, as installers do, whether the WebView2 Runtime is
// installed, and says what to install when it is not; a window gets no web
// view yet.
#include <windows.h>

#include "platform/win32/web_view.hpp"

namespace orvanta::shell::win32 {

namespace {

// The runtime's product code with the updater that installs and keeps it.
constexpr wchar_t runtime_client_key[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

bool runtime_version_registered(HKEY root) {
    wchar_t version[64] = {};
    DWORD size = sizeof version;
    // The runtime is 64-bit, its updater 32-bit: the updater's keys are in the 32-bit view.
    const LSTATUS read = ::RegGetValueW(root, runtime_client_key, L"pv", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY,
                                        nullptr, version, &size);
    return read == ERROR_SUCCESS && version[0] != L'\0' && std::wstring_view(version) != L"0.0.0.0";
}

}  // namespace

Result<> check_web_view_runtime() {
    if (runtime_version_registered(HKEY_LOCAL_MACHINE) || runtime_version_registered(HKEY_CURRENT_USER)) return {};
    return Error{
        "Orvanta shows its window with the Microsoft Edge WebView2 Runtime, which is not installed on this "
        "computer.\n\nInstall the WebView2 Runtime (Evergreen) from "
        "https://go.microsoft.com/fwlink/p/?LinkId=2124703 and start Orvanta again."};
}

Result<std::unique_ptr<WebView>> create_web_view(WebViewSetup, WebViewEvents) {
    return Error{"the WebView2 host is not part of this build yet"};
}

}  // namespace orvanta::shell::win32
