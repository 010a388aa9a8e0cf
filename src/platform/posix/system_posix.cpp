// The operating system's services on Linux: XDG base folders, /proc, mkdtemp,
// renameat2 and mmap.
#include "platform/system.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/descriptor.hpp"

namespace orvanta::platform {
namespace {

namespace fs = std::filesystem;

// Reads errno at the moment of the call, so it must come straight after the failing call. In a
// return statement it runs before local destructors, whose own system calls could overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// An unset variable and an empty one both give nullopt here, unlike environment_variable(), which
// keeps the two apart.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// XDG base directories: the variable when it holds an absolute path, else the
// documented default below the home folder.
std::string xdg_directory(const char* variable, const char* fallback_below_home) {
    if (auto value = environment(variable); value && fs::path(*value).is_absolute()) return *value;
    return (fs::path(home_folder()) / fallback_below_home).string();
}

}  // namespace

std::string home_folder() {
    if (auto home = environment("HOME")) return *home;
    // The entry lives in storage that getpwuid reuses; the return copies pw_dir into a string of
    // its own.
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::optional<std::string> base_folder(BaseFolder folder) {
    switch (folder) {
    case BaseFolder::Config: return xdg_directory("XDG_CONFIG_HOME", ".config");
    case BaseFolder::Data:
    case BaseFolder::LocalData: return xdg_directory("XDG_DATA_HOME", ".local/share");
    case BaseFolder::Cache: return xdg_directory("XDG_CACHE_HOME", ".cache");
    case BaseFolder::Executable: return (fs::path(home_folder()) / ".local/bin").string();
    case BaseFolder::Font: return xdg_directory("XDG_DATA_HOME", ".local/share") + "/fonts";
    // No default exists for this one: unset or empty gives nullopt, which the caller has to
    // handle.
    case BaseFolder::Runtime: return environment("XDG_RUNTIME_DIR");
    case BaseFolder::Temp:
        // A relative TMPDIR would name a different folder in every working
        // directory; the system's own is the one meant then.
        if (auto value = environment("TMPDIR"); value && fs::path(*value).is_absolute()) return *value;
        return "/tmp";
    }
    return std::nullopt;
}

std::optional<std::string> environment_variable(std::string_view name) {
    // getenv needs a terminating NUL, which a string_view doesn't promise, hence the temporary
    // string.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string_view build_target() {
#if defined(__linux__) && defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
    return "linux-aarch64";
#else
    return "unknown";
#endif
}

SystemResult<fs::path> own_executable() {
    std::error_code error;
    // Reads the link without resolving it further. If the executable has been unlinked since it
    // started, the kernel appends " (deleted)" to the target.
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) return error;
    return path;
}

SystemResult<fs::path> make_private_folder(const fs::path& parent, std::string_view prefix) {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string and
    // afterwards holds the real name.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return last_error();  // mkdtemp makes it 0700
    return fs::path(pattern);
}

SystemResult<OwnedFile> create_private_file(const fs::path& path) {
    // With O_EXCL an existing name, even a dangling symbolic link, fails with EEXIST, so nothing
    // already there is opened or truncated.
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return last_error();
    std::FILE* file = ::fdopen(fd.get(), "wb");
    if (!file) return last_error();
    fd.release();  // the stream owns it now
    return OwnedFile(file);
}

std::error_code close_file(OwnedFile file) {
    // fclose flushes what is still buffered, so a full disk may show only here. It ends the stream
    // even on failure, hence release() first: the owner must not close it again.
    if (std::fclose(file.release()) != 0) return last_error();
    return {};
}

std::error_code with_file_bytes(const fs::path& path, const std::function<void(std::span<const std::uint8_t>)>& use) {
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return last_error();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return last_error();
    if (!S_ISREG(info.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    const auto size = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of zero with EINVAL, so an empty file is passed on as an empty span.
    if (size == 0) {
        use({});
        return {};
    }
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return last_error();
    // Unmaps on every way out, also when use throws. The span is therefore valid only during the
    // call, and use must copy what it wants to keep.
    struct Unmap {
        void* data;
        std::size_t size;
        ~Unmap() { ::munmap(data, size); }
    } unmap{data, size};
    use({static_cast<const std::uint8_t*>(data), size});
    return {};
}

std::error_code exchange_paths(const fs::path& a, const fs::path& b) {
    // Swaps the two names in one atomic step; both must exist and lie on the same mounted file
    // system.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
    // Older kernels and some file systems (network ones, overlays) can't.
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return std::make_error_code(std::errc::not_supported);
    return last_error();
}

}  // namespace orvanta::platform
