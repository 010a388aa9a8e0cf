// The log file's operations on Linux: every folder entered by descriptor
// (openat) and checked before the next, so nothing planted on the way can
// redirect the log; records written with writev(2).
#include "platform/log_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/posix/descriptor.hpp"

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

// Clears O_NONBLOCK again once the file is known to be a regular file (it
// keeps a planted FIFO from blocking the open); -1 for anything else.
int regular_file_or_nothing(Descriptor file, bool must_be_ours) {
    if (file.get() < 0) return -1;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    if (must_be_ours && info.st_uid != ::geteuid()) return -1;
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    return file.release();
}

constexpr int append_flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The log file `name` inside `dir`, opened for appending; -1 unless it is a
// regular file of ours reached without a symbolic link.
int open_for_append(int dir, const std::string& name) {
    return regular_file_or_nothing(Descriptor(::openat(dir, name.c_str(), append_flags | O_CREAT | O_NOFOLLOW, 0600)),
                                   true);
}

// The same in the user's own folder: an existing file is opened even through
// a link the user made, but a new one is only ever created under its own name
// (O_EXCL), never through a dangling link to wherever it points.
int open_or_create_own(int dir, const std::string& name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        Descriptor existing(::openat(dir, name.c_str(), append_flags));
        if (existing.get() >= 0) return regular_file_or_nothing(std::move(existing), false);
        if (errno != ENOENT) return -1;
        Descriptor created(::openat(dir, name.c_str(), append_flags | O_CREAT | O_EXCL, 0600));
        if (created.get() >= 0) return regular_file_or_nothing(std::move(created), false);
        if (errno != EEXIST) return -1;  // EEXIST: made meanwhile, or a dangling link
    }
    return -1;
}

// Whether the base itself may hold the log: /tmp must be root's (or ours) and,
// as others write there, sticky so that nobody can replace what we make; a
// private base must be ours alone.
bool base_is_trustworthy(int base, LogBase kind) {
    struct stat info {};
    if (::fstat(base, &info) != 0) return false;
    if (kind == LogBase::Private) return info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
    const bool owner_ok = info.st_uid == 0 || info.st_uid == ::geteuid();
    const bool others_may_write = (info.st_mode & 022) != 0;
    return owner_ok && (!others_may_write || (info.st_mode & S_ISVTX) != 0);
}

// Each folder of `path` from the top, created (mode 0700) where missing;
// failures show when the folder is opened.
void make_folders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0700);
    }
    ::mkdir(path.c_str(), 0700);
}

OpenedLog opened(int fd, Descriptor folder) { return {NativeFile(fd), NativeFile(folder.release())}; }

// In the user's own HOME, by path, following the user's links.
std::optional<OpenedLog> open_in_home(const std::string& base, std::string_view relative) {
    std::string file_path = base;
    while (file_path.ends_with('/')) file_path.pop_back();
    file_path += '/';
    file_path += relative;
    const auto slash = file_path.rfind('/');
    if (slash + 1 == file_path.size()) return std::nullopt;
    const std::string folder = slash == 0 ? std::string("/") : file_path.substr(0, slash);
    make_folders(folder);
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::nullopt;
    const int fd = open_or_create_own(dir.get(), file_path.substr(slash + 1));
    if (fd < 0) return std::nullopt;
    return opened(fd, std::move(dir));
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

void append_record(const NativeFile& file, std::string_view record) {
    while (!record.empty()) {
        // Straight to the kernel: in a threaded process glibc's write(2) also
        // marks the thread cancellable around the call (two atomic updates
        // and some 45 instructions, counted), which a thread that nobody
        // cancels does not need and the log pays for every line the server
        // prints.
        const auto written = static_cast<ssize_t>(::syscall(SYS_write, descriptor(file), record.data(), record.size()));
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        record.remove_prefix(static_cast<std::size_t>(written));
    }
}

void append_record(const NativeFile& file, std::initializer_list<std::string_view> parts) {
    if (parts.size() == 1) return append_record(file, *parts.begin());
    constexpr int max_parts = 4;
    iovec vector[max_parts];
    int count = 0;
    for (const std::string_view part : parts) {
        if (part.empty() || count == max_parts) continue;
        vector[count++] = {const_cast<char*>(part.data()), part.size()};
    }
    iovec* left = vector;
    while (count > 0) {
        const ssize_t written = count == 1 ? ::write(descriptor(file), left->iov_base, left->iov_len)
                                           : ::writev(descriptor(file), left, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        auto done = static_cast<std::size_t>(written);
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
}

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

void empty_file(const NativeFile& file) {
    (void)!::ftruncate(descriptor(file), 0);
    ::lseek(descriptor(file), 0, SEEK_SET);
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
