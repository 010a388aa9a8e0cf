/*
 * Decides whether an installation folder can be used and empties it of running processes. Both
 * checks make the folder absolute and trim it first, so the paths they build compare with those
 * Windows reports. folder_refusal only measures a path length, while close_running takes a fresh
 * process list on each pass, asks newly seen programs to close and sleeps until the list is empty
 * or time runs out. Either way an empty string means go ahead and a non-empty one is the message
 * for the user.
 */
#include "installation.hpp"

#include <tlhelp32.h>

#include <set>
#include <vector>

namespace orvanta::installer {

namespace {

constexpr wchar_t program_name[] = L"orvanta.exe";
constexpr wchar_t server_name[] = L"orvanta-server.exe";
// The class of Orvanta's main window: closing it is the user's way to quit.
constexpr wchar_t main_window_class[] = L"OrvantaWindow";
constexpr DWORD poll_interval_ms = 250;

bool same_path(const std::wstring& a, const std::wstring& b) {
    // File names compare without case on Windows.
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The first call returns the size needed with the terminating null, the second the length without
// it, so the last resize drops the null. A path that cannot be resolved comes back as given.
std::wstring full_path(const std::wstring& path) {
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring full(size, L'\0');
    full.resize(::GetFullPathNameW(path.c_str(), size, full.data(), nullptr));
    return full;
}

// Empty when the process cannot be opened or queried, for instance because it has just ended; an
// empty image matches neither path in running_from.
std::wstring image_of(DWORD pid) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    std::wstring image(32768, L'\0');
    // In and out: the buffer's capacity in characters before the call, the length of the path
    // after it.
    DWORD size = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(process, 0, image.data(), &size)) size = 0;
    ::CloseHandle(process);
    image.resize(size);
    return image;
}

struct Running {
    DWORD pid;
    bool is_program;  // orvanta.exe, not its server
};

// The processes started from the installation's program or server.
std::vector<Running> running_from(const std::wstring& folder) {
    const std::wstring program = folder + L"\\" + program_name;
    const std::wstring server = folder + L"\\" + server_name;
    std::vector<Running> found;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        // The snapshot's names are cheap to compare; only a match is opened.
        if (!same_path(entry.szExeFile, program_name) && !same_path(entry.szExeFile, server_name)) continue;
        // The same file name may run from another folder, so only the full path decides.
        const std::wstring image = image_of(entry.th32ProcessID);
        if (same_path(image, program)) found.push_back({entry.th32ProcessID, true});
        else if (same_path(image, server)) found.push_back({entry.th32ProcessID, false});
    }
    ::CloseHandle(snapshot);
    return found;
}

BOOL CALLBACK close_if_main_window(HWND window, LPARAM pid) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    wchar_t window_class[64] = {};
    ::GetClassNameW(window, window_class, static_cast<int>(std::size(window_class)));
    if (owner == static_cast<DWORD>(pid) && std::wstring(window_class) == main_window_class)
        ::PostMessageW(window, WM_CLOSE, 0, 0);
    // TRUE carries the enumeration on to the next window.
    return TRUE;
}

}  // namespace

std::wstring without_trailing_separator(std::wstring folder) {
    while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    return folder;
}

std::wstring folder_refusal(const std::wstring& folder) {
    const std::wstring longest = without_trailing_separator(full_path(folder)) + L"\\" + longest_installed_name;
    if (longest.size() <= longest_program_path) return {};
    // Less the backslash and the name (std::size counts the name's null).
    const std::size_t longest_folder = longest_program_path - std::size(longest_installed_name);
    return L"The folder " + folder + L" is too long: Windows cannot start a program from a path longer than " +
           std::to_wstring(longest_program_path) + L" characters, and Orvanta's server would be at " +
           std::to_wstring(longest.size()) + L". Choose a folder of at most " + std::to_wstring(longest_folder) +
           L" characters.";
}

std::wstring close_running(const std::wstring& folder) {
    const std::wstring installation = without_trailing_separator(full_path(folder));
    std::set<DWORD> asked;
    const ULONGLONG deadline = ::GetTickCount64() + quit_wait_ms;
    for (;;) {
        // Listed anew on each pass, so a program started during the wait is found and asked too.
        const auto running = running_from(installation);
        if (running.empty()) return {};
        // A server whose program has gone ends with it: only the program is
        // asked, once, as it would be by its user.
        for (const auto& process : running) {
            // insert reports true only for a pid not yet in the set, which keeps later passes from
            // posting WM_CLOSE again.
            if (process.is_program && asked.insert(process.pid).second)
                ::EnumWindows(close_if_main_window, static_cast<LPARAM>(process.pid));
        }
        // Tested after the asking, so even a late pass makes its request before giving up.
        if (::GetTickCount64() >= deadline)
            return L"Orvanta is still running from " + installation + L" and did not quit within " +
                   std::to_wstring(quit_wait_ms / 1000) +
                   L" seconds, so nothing was removed. Quit Orvanta and try again.";
        ::Sleep(poll_interval_ms);
    }
}

}  // namespace orvanta::installer
