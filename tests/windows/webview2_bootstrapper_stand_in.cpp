// TEST-ONLY: stands in for Microsoft's WebView2 bootstrapper
// (MicrosoftEdgeWebview2Setup.exe), which cannot run under Wine. Appends its
// command line as one UTF-8 line to the file named by
// ORVANTA_BOOTSTRAPPER_STAND_IN_RECORD and "installs" the runtime for the
// current user the way the setup looks for it: the version in the runtime's
// EdgeUpdate client entry.
#include <windows.h>

#include <string>

#include "platform/win32/text.hpp"

int wmain() {
    if (const wchar_t* record = ::_wgetenv(L"ORVANTA_BOOTSTRAPPER_STAND_IN_RECORD")) {
        const std::string text = orvanta::platform::win32::utf8(::GetCommandLineW()) + "\r\n";
        HANDLE file = ::CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
            ::CloseHandle(file);
        }
    }
    const wchar_t version[] = L"120.0.2210.91";
    return ::RegSetKeyValueW(HKEY_CURRENT_USER,
                             L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                             L"pv", REG_SZ, version, sizeof version) == ERROR_SUCCESS
               ? 0
               : 1;
}
