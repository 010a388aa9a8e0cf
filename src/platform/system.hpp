// What the core asks of the operating system itself, apart from the desktop:
// the user's folders, the program's own file, private folders and files,
// swapping folders, reading files, and threads with a stack of our size.
// Every operating system has one implementation (posix/system_posix.cpp,
// win32/system_windows.cpp), picked by CMake; the core includes only this.
//
// Every function here may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/result.hpp>

namespace orvanta::platform {

// A value, or the operating system's reason for not giving one. The reason's
// message() is the system's own text, fit to show after a colon.
template <class T = void>
using SystemResult = boost::system::result<T, std::error_code>;

// The user's home folder. Never empty: when the system knows of none, the
// root of the file system.
std::string home_folder();

// The folders the system sets aside for files of one kind, shared by every
// application (each keeps its own folder below them).
enum class BaseFolder {
    Config,      // settings
    Data,        // files the user would miss; may follow the user to other machines
    LocalData,   // files the user would miss that stay on this machine
    Cache,       // files that can be made again
    Executable,  // the user's own programs
    Font,        // the user's own fonts
    Runtime,     // sockets and the like that last one login
    Temp,        // temporary files
};

// Nothing when this system has no folder of that kind.
std::optional<std::string> base_folder(BaseFolder folder);

// The environment variable `name` as text: UTF-8 on Windows, which keeps it in
// UTF-16 (none when it is not valid UTF-16 there), and its bytes elsewhere.
// None when it is unset.
std::optional<std::string> environment_variable(std::string_view name);

// The system and processor this program was built for, as release
// manifests name them: "linux-x86_64", "linux-aarch64", "windows-x86_64";
// "unknown" for any other.
std::string_view build_target();

// The running program's own file, as an absolute path with links resolved.
SystemResult<std::filesystem::path> own_executable();

// Makes a new folder in `parent`, named `prefix` followed by a few random
// characters, that only this user may enter.
SystemResult<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, std::string_view prefix);

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using OwnedFile = std::unique_ptr<std::FILE, FileCloser>;

// Creates `path` for writing in binary: a new file, readable and writable by
// this user only. Fails when anything (a link included) is there already, so
// nothing planted in advance is ever written through. Close it with
// close_file to learn whether the data reached the file.
SystemResult<OwnedFile> create_private_file(const std::filesystem::path& path);

// Flushes and closes; an error here can be the first news that written data
// did not reach the file.
std::error_code close_file(OwnedFile file);

// Calls `use` with the whole content of the regular file at `path`, mapped
// rather than read where the system can, so files of any size cost no memory
// of their own. The bytes are valid during the call only. Fails without
// calling `use` when the file cannot be opened or is not a regular file.
std::error_code with_file_bytes(const std::filesystem::path& path,
                                const std::function<void(std::span<const std::uint8_t> bytes)>& use);

// Swaps the two entries `a` and `b` name (folders or files on one file
// system) in one step: at no moment is either name missing. Gives
// std::errc::not_supported where the file system cannot, and changes nothing
// then.
std::error_code exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Runs fn to completion on a new thread with the given stack size and name,
// and waits for it. For work that needs more stack than a default thread.
enum class DedicatedThreadOutcome { Finished, CouldNotCreate, Failed };
DedicatedThreadOutcome run_on_dedicated_thread(const char* name, std::size_t stack_bytes,
                                               const std::function<void()>& fn);

}  // namespace orvanta::platform
