// TEST-ONLY: put in a Wine prefix as C:\windows\system32\curl.exe, where
// Windows keeps its own curl, so the setup's download of the WebView2
// bootstrapper can be seen without a network. Appends its command line as
// one UTF-8 line to the file named by ORVANTA_CURL_STAND_IN_RECORD. When
// ORVANTA_CURL_STAND_IN_DELIVERS names a file, it "downloads" that file to
// the path given after --output; otherwise it fails as curl does when the
// host cannot be resolved (exit code 6), as the real one would in the tests,
// which have no network.
#include <windows.h>

#include <cwchar>
#include <string>

#include "platform/win32/text.hpp"

namespace {

void record_command_line(const wchar_t* record) {
    const std::string text = orvanta::platform::win32::utf8(::GetCommandLineW()) + "\r\n";
    HANDLE file = ::CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (const wchar_t* record = ::_wgetenv(L"ORVANTA_CURL_STAND_IN_RECORD")) record_command_line(record);
    const wchar_t* delivers = ::_wgetenv(L"ORVANTA_CURL_STAND_IN_DELIVERS");
    if (!delivers) return 6;
    for (int i = 1; i + 1 < argc; ++i)
        if (::wcscmp(argv[i], L"--output") == 0) return ::CopyFileW(delivers, argv[i + 1], FALSE) ? 0 : 23;
    return 2;
}
