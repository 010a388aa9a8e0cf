// Finding the installed WebView2 runtime without Microsoft's SDK: a
// WebView2Loader.dll beside the program when there is one, otherwise the
// runtime the Edge updater recorded (per user, then per machine). The rule is
// kept apart from the registry and the file system so that it can be tested
// with any machine's facts.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace orvanta::platform::win32::webview2 {

// The oldest runtime with what the host needs (custom schemes among them):
// the one that came with SDK 1.0.1587.40.
inline constexpr const wchar_t* minimum_runtime_version = L"110.0.1587.40";

// The Edge updater's identifier of the WebView2 runtime (its Evergreen channel).
inline constexpr const wchar_t* runtime_client_id = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct RuntimeLocation {
    enum class Kind {
        Loader,     // WebView2Loader.dll beside the program, which finds the runtime itself
        Installed,  // the runtime's own EmbeddedBrowserWebView.dll
    };
    Kind kind;
    std::wstring library;  // the DLL to load
    std::wstring version;  // the installed runtime's version; empty for the loader
};

// What the locating rule asks of the machine.
struct MachineFacts {
    std::wstring program_folder;
    // A string value of the registry's 32-bit view; nothing when it is absent.
    std::function<std::optional<std::wstring>(HKEY root, const std::wstring& key, const std::wstring& value)>
        registry_value;
    std::function<bool(const std::wstring& path)> file_exists;
};

// The real machine: the running program's folder, its registry, its files.
MachineFacts this_machine();

// Where the runtime is, or an error whose message says what to install.
shell::Result<RuntimeLocation> locate_runtime(const MachineFacts& machine);

// -1, 0 or 1 as `a` is older than, the same as or newer than `b` ("1.2.3.4";
// missing parts count as 0). Text that is not a version counts as oldest.
int compare_versions(const std::wstring& a, const std::wstring& b);

}  // namespace orvanta::platform::win32::webview2
