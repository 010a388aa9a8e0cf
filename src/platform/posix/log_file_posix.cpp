// The log file's operations on Linux: every folder entered by descriptor
// (openat) and checked before the next, so nothing planted on the way can
// redirect the log; records written with writev(2).
#include "platform/log_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/posix/descriptor.hpp"
#include "platform/posix/trusted_path.hpp"

namespace orvanta::platform {

void NativeFile::close() {
    if (handle_ != none) ::close(static_cast<int>(handle_));
    handle_ = none;
}

namespace {

std::vector<std::string> path_components(std::string_view relative) {
    std::vector<std::string> components;
    while (!relative.empty()) {
        const auto slash = relative.find('/');
        const auto component = relative.substr(0, slash);
        if (!component.empty()) components.emplace_back(component);
        if (slash == std::string_view::npos) break;
        relative.remove_prefix(slash + 1);
    }
    return components;
}

// The directory `name` inside `parent`, created if missing; -1 unless it is a
// real directory (not a symbolic link) that belongs to this user and that no
// one else may write to.
int enter_own_directory(int parent, const std::string& name) {
    ::mkdirat(parent, name.c_str(), 0700);  // failure shows when opening
    Descriptor dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return -1;
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) return -1;
    return dir.release();
}

// The log file `name` inside `dir`, opened for appending; -1 unless it is a
// regular file of ours reached without a symbolic link.
int open_for_append(int dir, const std::string& name) {
    return open_regular_for_append(dir, name, true, FileOwner::User);
}

// Whether the base itself may hold the log: /tmp must be root's (or ours) and,
// as others write there, sticky so that nobody can replace what we make; a
// private base must be ours alone.
bool base_is_trustworthy(int base, LogBase kind) {
    if (kind == LogBase::Shared) return trustworthy_folder(base);
    struct stat info {};
    return ::fstat(base, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

OpenedLog opened(int fd, Descriptor folder) { return {NativeFile(fd), NativeFile(folder.release())}; }

// Below HOME, which may lie anywhere, a folder another user made or can write
// to included: walked from "/" by the rules of trusted_path.hpp, which let the
// user's own links and folders be used as they are and nothing of anyone else's.
std::optional<OpenedLog> open_in_home(const std::string& base, std::string_view relative) {
    std::string file_path = base;
    while (file_path.ends_with('/')) file_path.pop_back();
    file_path += '/';
    file_path += relative;
    auto found = open_trusted_for_append(file_path);
    if (!found) return std::nullopt;
    return opened(found->file.release(), std::move(found->folder));
}

// Below a base others may reach: one component at a time, each checked
// before the next is entered.
std::optional<OpenedLog> open_checked(const std::string& base, std::string_view relative, LogBase kind) {
    const auto components = path_components(relative);
    if (components.empty()) return std::nullopt;
    for (const auto& component : components) {
        if (component == "." || component == "..") return std::nullopt;  // stay below the base
    }

    Descriptor dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || !base_is_trustworthy(dir.get(), kind)) return std::nullopt;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        Descriptor next(enter_own_directory(dir.get(), components[i]));
        if (next.get() < 0) return std::nullopt;
        dir = std::move(next);
    }
    const int fd = open_for_append(dir.get(), components.back());
    if (fd < 0) return std::nullopt;
    return opened(fd, std::move(dir));
}

int descriptor(const NativeFile& file) { return static_cast<int>(file.get()); }

}  // namespace

std::optional<OpenedLog> open_log_for_append(const std::string& base, std::string_view relative, LogBase kind) {
    return kind == LogBase::Home ? open_in_home(base, relative) : open_checked(base, relative, kind);
}

WriteOutcome append_record(const NativeFile& file, std::string_view record) {
    WriteOutcome outcome;
    while (outcome.written < record.size()) {
        // Straight to the kernel: in a threaded process glibc's write(2) also
        // marks the thread cancellable around the call (two atomic updates
        // and some 45 instructions, counted), which a thread that nobody
        // cancels does not need and the log pays for every line the server
        // prints.
        const auto written = static_cast<ssize_t>(
            ::syscall(SYS_write, descriptor(file), record.data() + outcome.written, record.size() - outcome.written));
        if (written < 0) {
            if (errno == EINTR) continue;
            outcome.error = errno;
            break;
        }
        outcome.written += static_cast<std::size_t>(written);
    }
    return outcome;
}

WriteOutcome append_record(const NativeFile& file, std::initializer_list<std::string_view> parts) {
    if (parts.size() == 1) return append_record(file, *parts.begin());
    constexpr int max_parts = 4;
    iovec vector[max_parts];
    int count = 0;
    for (const std::string_view part : parts) {
        if (part.empty() || count == max_parts) continue;
        vector[count++] = {const_cast<char*>(part.data()), part.size()};
    }
    WriteOutcome outcome;
    iovec* left = vector;
    while (count > 0) {
        const ssize_t written = count == 1 ? ::write(descriptor(file), left->iov_base, left->iov_len)
                                           : ::writev(descriptor(file), left, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            outcome.error = errno;
            break;
        }
        auto done = static_cast<std::size_t>(written);
        outcome.written += done;
        while (count > 0 && done >= left->iov_len) {
            done -= left->iov_len;
            ++left;
            --count;
        }
        if (count > 0) {
            left->iov_base = static_cast<char*>(left->iov_base) + done;
            left->iov_len -= done;
        }
    }
    return outcome;
}

std::string write_error_text(int error) { return std::generic_category().message(error); }

NativeFile open_scratch_file(const NativeFile& folder) {
    if (!folder) return {};
    // O_TMPFILE: it has no name anyone could reach and vanishes with its descriptor.
    const int fd = ::openat(descriptor(folder), ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    return fd < 0 ? NativeFile() : NativeFile(fd);
}

std::ptrdiff_t read_at(const NativeFile& file, std::uint64_t offset, std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::pread(descriptor(file), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

void cut_file(const NativeFile& file, std::uint64_t size) {
    (void)!::ftruncate(descriptor(file), static_cast<off_t>(size));
    ::lseek(descriptor(file), static_cast<off_t>(size), SEEK_SET);
}

std::optional<std::string> make_private_folder(const std::string& parent, std::string_view prefix) {
    std::string folder = parent;
    while (folder.ends_with('/')) folder.pop_back();
    folder += '/';
    folder += prefix;
    folder += "XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return std::nullopt;  // mode 0700
    return folder;
}

void remove_folder(const std::string& path) { ::rmdir(path.c_str()); }

}  // namespace orvanta::platform
