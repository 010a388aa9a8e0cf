// TEST-ONLY: looks at the windows of the Wine session it runs in, as a user
// would see them, for the Wine tests (tests/windows/wine_harness.py). Writes
// its answer as UTF-8 to the file given first (a Wine program's standard
// output may stay open long after it ends).
//
//   win_probe <out> windows <class>          every top-level window of that class: "visible
//                                            iconic foreground client-width client-height<TAB>title"
//   win_probe <out> resize <class> <w> <h>   asks those windows for that outer size
//   win_probe <out> dialog <title>           the text of the visible message box with that title
//   win_probe <out> dismiss <title>          presses OK in that message box
//   win_probe <out> count <program.exe>      how many processes run that program
//   win_probe <out> close <class>            asks every window of that class to close
//   win_probe <out> kill <program.exe>       ends every process of that program by force
//                                            (TerminateProcess), as Task Manager does
//   win_probe <out> untray <class>           takes the notification-area icon (id 1) of
//                                            each window of that class away, as an
//                                            Explorer that restarts has lost it
//   win_probe <out> taskbar-created <class>  sends those windows "TaskbarCreated", what
//                                            Explorer broadcasts once it is back
//   win_probe <out> variable <name>          the environment variable as this session
//                                            passes it to a program (fails when unset)
//   win_probe <out> rect <class>             "left top right bottom" of each visible window of that
//                                            class, in screen (and so X root) coordinates
//   win_probe <out> copydata <class> <type> <bytes>
//                                            sends each window of that class a WM_COPYDATA of that
//                                            type and size; writes what each answered
//
// Exit code 0 when it found what it looked for, 1 when not, 2 on bad usage.
#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
    return out;
}

std::wstring text_of(HWND window) {
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::wstring class_of(HWND window) {
    wchar_t name[256] = {};
    ::GetClassNameW(window, name, 256);
    return name;
}

std::vector<HWND> top_level_windows() {
    std::vector<HWND> windows;
    ::EnumWindows(
        [](HWND window, LPARAM found) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    return windows;
}

// The message box of that title: Windows' dialog class "#32770".
HWND message_box(const std::wstring& title) {
    for (HWND window : top_level_windows())
        if (::IsWindowVisible(window) && class_of(window) == L"#32770" && text_of(window) == title) return window;
    return nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    std::FILE* out = ::_wfopen(argv[1], L"wb");
    if (!out) return 2;
    const std::wstring command = argv[2];
    const std::wstring subject = argv[3];
    int status = 1;
    if (command == L"windows") {
        for (HWND window : top_level_windows()) {
            if (class_of(window) != subject) continue;
            RECT client{};
            ::GetClientRect(window, &client);
            std::fprintf(out, "%d %d %d %ld %ld\t%s\n", ::IsWindowVisible(window) ? 1 : 0, ::IsIconic(window) ? 1 : 0,
                         ::GetForegroundWindow() == window ? 1 : 0, client.right - client.left,
                         client.bottom - client.top, utf8(text_of(window)).c_str());
            status = 0;
        }
    } else if (command == L"dialog") {
        if (HWND box = message_box(subject)) {
            // A message box shows its text in the static control of id 0xFFFF.
            wchar_t text[8192] = {};
            ::GetDlgItemTextW(box, 0xFFFF, text, 8192);
            std::fputs(utf8(text).c_str(), out);
            status = 0;
        }
    } else if (command == L"dismiss") {
        if (HWND box = message_box(subject)) {
            ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            status = 0;
        }
    } else if (command == L"count" || command == L"kill") {
        int count = 0;
        HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        if (snapshot != INVALID_HANDLE_VALUE && ::Process32FirstW(snapshot, &entry)) {
            do {
                if (::lstrcmpiW(entry.szExeFile, subject.c_str()) != 0) continue;
                ++count;
                if (command != L"kill") continue;
                HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
                if (process && ::TerminateProcess(process, 1)) ::WaitForSingleObject(process, 10000);
                if (process) ::CloseHandle(process);
            } while (::Process32NextW(snapshot, &entry));
        }
        if (snapshot != INVALID_HANDLE_VALUE) ::CloseHandle(snapshot);
        std::fprintf(out, "%d\n", count);
        status = 0;
    } else if (command == L"untray") {
        for (HWND window : top_level_windows()) {
            if (class_of(window) != subject) continue;
            NOTIFYICONDATAW icon{};
            icon.cbSize = sizeof icon;
            icon.hWnd = window;
            icon.uID = 1;
            if (::Shell_NotifyIconW(NIM_DELETE, &icon)) status = 0;
        }
    } else if (command == L"taskbar-created") {
        const UINT taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
        for (HWND window : top_level_windows()) {
            if (class_of(window) != subject) continue;
            ::PostMessageW(window, taskbar_created, 0, 0);
            status = 0;
        }
    } else if (command == L"variable") {
        std::wstring value(32767, L'\0');
        const DWORD length = ::GetEnvironmentVariableW(subject.c_str(), value.data(), 32767);
        if (length > 0 && length < 32767) {
            value.resize(length);
            std::fputs(utf8(value).c_str(), out);
            status = 0;
        }
    } else if (command == L"resize" && argc >= 6) {
        for (HWND window : top_level_windows()) {
            if (class_of(window) != subject) continue;
            ::SetWindowPos(window, nullptr, 0, 0, ::_wtoi(argv[4]), ::_wtoi(argv[5]),
                           SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            status = 0;
        }
    } else if (command == L"rect") {
        for (HWND window : top_level_windows()) {
            RECT rect{};
            if (class_of(window) != subject || !::IsWindowVisible(window) || !::GetWindowRect(window, &rect)) continue;
            std::fprintf(out, "%ld %ld %ld %ld\n", rect.left, rect.top, rect.right, rect.bottom);
            status = 0;
        }
    } else if (command == L"copydata" && argc >= 6) {
        std::vector<char> data(std::wcstoul(argv[5], nullptr, 10), 'a');
        COPYDATASTRUCT message{std::wcstoul(argv[4], nullptr, 10), static_cast<DWORD>(data.size()), data.data()};
        for (HWND window : top_level_windows()) {
            if (class_of(window) != subject) continue;
            DWORD_PTR answer = 0;
            const LRESULT sent = ::SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&message),
                                                       SMTO_ABORTIFHUNG, 10000, &answer);
            std::fprintf(out, "%s %lu\n", sent ? "answered" : "no-answer", static_cast<unsigned long>(answer));
            status = 0;
        }
    } else if (command == L"close") {
        for (HWND window : top_level_windows()) {
            if (class_of(window) != subject) continue;
            ::PostMessageW(window, WM_CLOSE, 0, 0);
            status = 0;
        }
    } else {
        status = 2;
    }
    std::fclose(out);
    return status;
}
