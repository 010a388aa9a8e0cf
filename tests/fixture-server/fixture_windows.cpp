// The fixture's dealings with the system on Windows. Variables, folders and
// files go through the wide-character API, so a test folder with any name
// works. The helper process is a second copy of this program, told its role
// through the environment.
#include "fixture_os.hpp"

#include "server_runtime.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace orvanta::fixture {
namespace {

constexpr wchar_t role_variable[] = L"FIXTURE_ROLE";

std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
    return text;
}

std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
    return bytes;
}

[[noreturn]] void not_on_windows(const char* variable) { fail(std::string(variable) + " has no meaning on Windows"); }

}  // namespace

const long long highest_exit_code = 0xFFFFFFFFLL;

void take_role() {
    wchar_t role[32] = {};
    if (::GetEnvironmentVariableW(role_variable, role, 32) == 0) return;
    // "grandchild": same job, same standard output and error, what a
    // server's helper process looks like to the app. "breakaway": a program
    // the server opened for the user, outside the job, sharing nothing.
    const char* pid_file_variable = std::wstring_view(role) == L"grandchild"  ? "FIXTURE_GRANDCHILD_PID_FILE"
                                    : std::wstring_view(role) == L"breakaway" ? "FIXTURE_BREAKAWAY"
                                                                              : nullptr;
    if (!pid_file_variable) return;
    if (auto pid_file = environment_variable(pid_file_variable))
        serve::write_file_atomically(*pid_file, std::to_string(serve::process_id()) + "\n");
    std::this_thread::sleep_for(std::chrono::seconds(600));
    serve::finish(0);
}

std::optional<std::string> environment_variable(const char* name) {
    const wchar_t* value = ::_wgetenv(wide(name).c_str());
    if (value == nullptr) return std::nullopt;
    return utf8(value);
}

std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> variables;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return variables;
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        const auto equals = text.find(L'=', 1);  // "=C:=C:\dir" is named "=C:"
        if (equals == std::wstring_view::npos) continue;
        variables[utf8(text.substr(0, equals))] = utf8(text.substr(equals + 1));
    }
    ::FreeEnvironmentStringsW(block);
    return variables;
}

std::string current_folder() {
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring folder(size, L'\0');
    folder.resize(::GetCurrentDirectoryW(size, folder.data()));
    return utf8(folder);
}

std::string read_file(const std::string& path) {
    const HANDLE file = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail("cannot open " + path);
    std::string content;
    char buffer[1 << 16];
    DWORD read = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) content.append(buffer, read);
    ::CloseHandle(file);
    return content;
}

std::optional<std::vector<int>> open_descriptors() { return std::nullopt; }

namespace {

// Starts a copy of this program in `role`; with `own_streams`, it gets our
// standard streams.
void start_helper(const wchar_t* role, DWORD flags, bool own_streams) {
    wchar_t own[MAX_PATH * 4] = {};
    if (::GetModuleFileNameW(nullptr, own, MAX_PATH * 4) == 0) fail("cannot find our own program");
    std::wstring command_line = L"\"" + std::wstring(own) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (own_streams) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
            ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    // Nothing else runs yet, so the variable is set for this one start only.
    ::SetEnvironmentVariableW(role_variable, role);
    PROCESS_INFORMATION started{};
    const BOOL ok = ::CreateProcessW(own, command_line.data(), nullptr, nullptr, own_streams ? TRUE : FALSE,
                                     CREATE_NO_WINDOW | flags, nullptr, nullptr, &startup, &started);
    const DWORD error = ::GetLastError();
    ::SetEnvironmentVariableW(role_variable, nullptr);
    if (!ok) fail("cannot start the helper process (error " + std::to_string(error) + ")");
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
}

}  // namespace

void start_grandchild(const std::optional<std::string>&) { start_helper(L"grandchild", 0, true); }

void start_breakaway(const std::string&) { start_helper(L"breakaway", CREATE_BREAKAWAY_FROM_JOB, false); }

void start_descendants(const std::string&, long long) { not_on_windows("FIXTURE_DESCENDANTS"); }

void run_command(const std::string&) { not_on_windows("FIXTURE_RUN"); }

void raise_signal(int) { not_on_windows("FIXTURE_SIGNAL"); }

void stop_being_dumpable() { not_on_windows("FIXTURE_NOT_DUMPABLE"); }

void serve_from_child() { not_on_windows("FIXTURE_LISTEN_IN_CHILD"); }

void close_stdout() {
    // The descriptor's handle is closed and replaced (the system's standard
    // handle too), so stdio keeps writing somewhere harmless.
    const int null = ::_open("NUL", _O_WRONLY);
    if (null < 0 || ::_dup2(null, 1) != 0) fail("cannot close standard output");
    ::_close(null);
}

}  // namespace orvanta::fixture
