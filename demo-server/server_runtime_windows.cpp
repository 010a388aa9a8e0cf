// The server's dealings with the operating system on Windows: standard
// streams, files. Paths arrive in UTF-8 and go to the wide-character API, so
// folders with any name work.
#include "server_runtime.hpp"

#include <windows.h>

#include <io.h>

#include <string>
#include <thread>

namespace orvanta::serve {
namespace {

std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
    return text;
}

bool write_handle(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(handle, bytes.data(), size, &written, nullptr)) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace

void init_process() {
    // Text mode stays: a line printed through stdio ends in "\r\n", as a
    // Windows server's lines do. Bytes written with write_all go as they are.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void finish(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // At once, whatever the helper threads are blocked in, and with any
    // 32-bit status (0xC0000005 included) as the exit code.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    ::ExitProcess(static_cast<UINT>(code));
}

bool write_all(int fd, std::string_view bytes) {
    std::fflush(fd == 2 ? stderr : stdout);  // after what stdio holds
    return write_handle(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), bytes);
}

bool write_file_atomically(const std::string& path, std::string_view content) {
    const std::wstring target = wide(path);
    const std::wstring temporary = target + L".tmp." + std::to_wstring(::GetCurrentProcessId());
    const HANDLE file =
        ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = write_handle(file, content);
    ok = ::CloseHandle(file) && ok;
    if (ok && ::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    ::DeleteFileW(temporary.c_str());
    return false;
}

bool append_line(const std::string& path, std::string_view text) {
    const HANDLE file = ::CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::string line(text);
    line += '\n';
    const bool ok = write_handle(file, line);
    return ::CloseHandle(file) && ok;
}

void stop_on_termination_signals(std::function<void(std::string_view)>) {
    // A process without a console gets no Ctrl+C or close event, and the app
    // ends its server by force: nothing to wait for here.
}

void stop_at_stdin_eof(std::function<void()> on_eof) {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    std::thread([input, on_eof = std::move(on_eof)] {
        char discard[4096];
        DWORD read = 0;
        // A closed pipe, or no usable standard input at all: nobody can hold
        // us open.
        while (input && input != INVALID_HANDLE_VALUE && ::ReadFile(input, discard, sizeof discard, &read, nullptr)) {
        }
        if (on_eof) on_eof();
        finish(0);
    }).detach();
}

boost::system::error_code set_gateway_options(tcp::acceptor& acceptor) {
    // SO_REUSEADDR would let us bind over another process's listener on
    // Windows; exclusive use makes a taken port fail to bind instead.
    boost::system::error_code error;
    acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), error);
    return error;
}

long process_id() { return static_cast<long>(::GetCurrentProcessId()); }

}  // namespace orvanta::serve
