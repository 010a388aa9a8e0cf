// TEST-ONLY: put in a Wine prefix as C:\windows\system32\curl.exe, where
// Windows keeps its own curl, so the setup's download of the WebView2
// bootstrapper can be seen without a network. Appends its command line as
// one UTF-8 line to the file named by ORVANTA_CURL_STAND_IN_RECORD, then
// fails as curl does when the host cannot be resolved (exit code 6): the
// tests run without a network, where the real curl would fail too.
#include <windows.h>

#include <string>

int wmain() {
    const wchar_t* record = ::_wgetenv(L"ORVANTA_CURL_STAND_IN_RECORD");
    if (!record) return 6;
    const std::wstring line = std::wstring(::GetCommandLineW()) + L"\r\n";
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0,
                                             nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(), length, nullptr,
                          nullptr);
    HANDLE file = ::CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        ::CloseHandle(file);
    }
    return 6;
}
