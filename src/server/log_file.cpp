#include "server/log_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/posix/descriptor.hpp"
#include "server/output.hpp"

namespace orvanta::server {

namespace {

constexpr std::string_view log_below_base = "Library/Logs/Orvanta/sidecar.log";

std::optional<std::string> home_from_environment() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    return std::string(home);
}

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

using platform::Descriptor;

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

struct OpenedLog {
    int fd;
    int folder_fd;
};

// Each folder of `path` from the top, created (mode 0700) where missing;
// failures show when the folder is opened.
void make_folders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0700);
    }
    ::mkdir(path.c_str(), 0700);
}

// In the user's own HOME, by path, following the user's links.
std::optional<OpenedLog> open_in_home(const LogLocation& where) {
    const std::string file_path = where.path();
    const auto slash = file_path.rfind('/');
    if (slash == std::string::npos || slash + 1 == file_path.size()) return std::nullopt;
    const std::string folder = slash == 0 ? std::string("/") : file_path.substr(0, slash);
    make_folders(folder);
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::nullopt;
    const int fd = open_or_create_own(dir.get(), file_path.substr(slash + 1));
    if (fd < 0) return std::nullopt;
    return OpenedLog{fd, dir.release()};
}

// Below a base others may reach: one component at a time, each checked
// before the next is entered.
std::optional<OpenedLog> open_checked(const LogLocation& where) {
    const auto components = path_components(where.relative);
    if (components.empty()) return std::nullopt;
    for (const auto& component : components) {
        if (component == "." || component == "..") return std::nullopt;  // stay below the base
    }

    Descriptor dir(::open(where.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || !base_is_trustworthy(dir.get(), where.kind)) return std::nullopt;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        Descriptor next(enter_own_directory(dir.get(), components[i]));
        if (next.get() < 0) return std::nullopt;
        dir = std::move(next);
    }
    const int fd = open_for_append(dir.get(), components.back());
    if (fd < 0) return std::nullopt;
    return OpenedLog{fd, dir.release()};
}

std::optional<OpenedLog> open_log(const LogLocation& where) {
    return where.kind == LogBase::Home ? open_in_home(where) : open_checked(where);
}

// Longer texts are written in place (writev) instead of being copied into
// the record buffer.
constexpr std::size_t max_assembled_text = 64 * 1024;

iovec part_of(std::string_view bytes) { return {const_cast<char*>(bytes.data()), bytes.size()}; }

// Writes every byte of `parts` with writev(2), continuing only after a short
// write or an interruption; errors are ignored: a full disk or a revoked file
// must not stop the app.
void write_all(int fd, iovec* parts, int count) {
    while (count > 0) {
        const ssize_t written =
            count == 1 ? ::write(fd, parts->iov_base, parts->iov_len) : ::writev(fd, parts, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        auto left = static_cast<std::size_t>(written);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
}

}  // namespace

std::string LogLocation::path() const {
    std::string_view trimmed = base;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    std::string joined(trimmed);
    joined += '/';
    joined += relative;
    return joined;
}

LogLocation sidecar_log_location(const std::optional<std::string>& home) {
    // A HOME that is not valid UTF-8 cannot be shown in a dialog as it is,
    // so it is not used at all.
    if (home && !home->empty() && is_valid_utf8(*home)) return {*home, std::string(log_below_base), LogBase::Home};
    return {"/tmp", std::string(log_below_base), LogBase::Shared};
}

LogLocation sidecar_log_location() {
    return sidecar_log_location(home_from_environment());
}

std::string sidecar_log_path(const std::optional<std::string>& home) {
    return sidecar_log_location(home).path();
}

std::string sidecar_log_path() {
    return sidecar_log_location().path();
}

LogFallbacks sidecar_log_fallbacks() {
    LogFallbacks fallbacks;
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir != nullptr && *runtime_dir == '/') fallbacks.runtime_dir = runtime_dir;
    return fallbacks;
}

std::shared_ptr<SidecarLogFile> open_sidecar_log(const LogLocation& preferred, const LogFallbacks& fallbacks) {
    // The crash dialog names the file this returns, so a place that cannot be
    // used gives way to one that can rather than leave the log unwritten.
    auto log = SidecarLogFile::open(preferred);
    if (log->has_file()) return log;
    if (fallbacks.runtime_dir) {
        log = SidecarLogFile::open({*fallbacks.runtime_dir, "Orvanta/sidecar.log", LogBase::Private});
        if (log->has_file()) return log;
    }
    std::string folder = fallbacks.temp_dir;
    while (folder.ends_with('/')) folder.pop_back();
    folder += "/orvanta-log-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return log;
    log = SidecarLogFile::open({folder, "sidecar.log", LogBase::Private});
    if (!log->has_file()) ::rmdir(folder.c_str());
    return log;
}

std::shared_ptr<SidecarLogFile> SidecarLogFile::open(const LogLocation& where) {
    const auto opened = open_log(where);
    if (!opened) return std::make_shared<SidecarLogFile>(Token{}, std::nullopt, std::nullopt, std::nullopt);
    return std::make_shared<SidecarLogFile>(Token{}, opened->fd, opened->folder_fd, where.path());
}

SidecarLogFile::SidecarLogFile(Token, std::optional<int> fd, std::optional<int> folder_fd,
                               std::optional<std::string> path)
    : fd_(fd), folder_fd_(folder_fd), path_(std::move(path)) {}

SidecarLogFile::~SidecarLogFile() {
    if (fd_) ::close(*fd_);
    if (folder_fd_) ::close(*folder_fd_);
}

bool SidecarLogFile::has_file() const {
    std::lock_guard lock(mutex_);
    return fd_.has_value();
}

void SidecarLogFile::append(std::string_view tag, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!fd_) return;
    if (text.size() <= max_assembled_text) {
        record_.clear();
        record_ += '[';
        record_ += tag;
        record_ += "] ";
        record_ += text;
        record_ += '\n';
        iovec part{record_.data(), record_.size()};
        write_all(*fd_, &part, 1);
        return;
    }
    // A long line is written from where it lies rather than copied: a server
    // may print lines of many megabytes.
    const std::string head = "[" + std::string(tag) + "] ";
    iovec parts[] = {part_of(head), part_of(text), part_of("\n")};
    write_all(*fd_, parts, 3);
}

void SidecarLogFile::append_part(std::string_view tag, std::string_view text, bool last) {
    std::lock_guard lock(mutex_);
    if (!fd_) return;
    std::string head;
    if (!part_open_) {
        head = "[" + std::string(tag) + "] ";
        part_open_ = true;
    }
    const std::string_view body = trim_trailing_white_space(text);
    if (body.empty()) {
        // Only white space: held while the line goes on, dropped at its end.
        if (last) {
            held_.clear();
            head += '\n';
        } else {
            held_.add(text, folder_fd_);
        }
        iovec part = part_of(head);
        write_all(*fd_, &part, 1);
    } else {
        // Text follows what was held, so that was not trailing after all.
        if (!head.empty()) {
            iovec part = part_of(head);
            write_all(*fd_, &part, 1);
        }
        held_.write_spilled(*fd_);
        iovec parts[] = {part_of(held_.in_memory()), part_of(body), part_of(last ? "\n" : "")};
        write_all(*fd_, parts, 3);
        held_.clear();
        if (!last) held_.add(text.substr(body.size()), folder_fd_);
    }
    if (last) part_open_ = false;
}

// The white space to hold in memory before the rest goes to a file.
constexpr std::size_t white_space_in_memory = 64 * 1024;

SidecarLogFile::HeldWhiteSpace::~HeldWhiteSpace() {
    if (spill_fd_ >= 0) ::close(spill_fd_);
}

void SidecarLogFile::HeldWhiteSpace::add(std::string_view white, std::optional<int> folder_fd) {
    if (white.empty()) return;
    if (memory_.size() + white.size() > white_space_in_memory && spill_fd_ < 0 && folder_fd) {
        spill_fd_ = ::openat(*folder_fd, ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    }
    // Without such a file (a file system that has none) it stays in memory.
    if (memory_.size() + white.size() <= white_space_in_memory || spill_fd_ < 0) {
        memory_ += white;
        return;
    }
    iovec parts[] = {part_of(memory_), part_of(white)};
    const std::size_t size = memory_.size() + white.size();
    write_all(spill_fd_, parts, 2);
    spilled_ += size;
    memory_.clear();
}

void SidecarLogFile::HeldWhiteSpace::write_spilled(int fd) {
    if (spilled_ == 0) return;
    std::string buffer(white_space_in_memory, '\0');
    for (std::uint64_t at = 0; at < spilled_;) {
        const ssize_t n = ::pread(spill_fd_, buffer.data(), buffer.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the spill file failed: that much white space is lost
        iovec part{buffer.data(), static_cast<std::size_t>(n)};
        write_all(fd, &part, 1);
        at += static_cast<std::uint64_t>(n);
    }
    forget_spilled();
}

void SidecarLogFile::HeldWhiteSpace::forget_spilled() {
    if (spilled_ == 0) return;
    (void)!::ftruncate(spill_fd_, 0);
    ::lseek(spill_fd_, 0, SEEK_SET);  // the next spill is written from the start again
    spilled_ = 0;
}

void SidecarLogFile::HeldWhiteSpace::clear() {
    memory_.clear();
    forget_spilled();
}

void append_log_line(SidecarLogFile& log, std::string_view tag, std::string_view text) {
    log.append(tag, trim_trailing_white_space(text));
}

}  // namespace orvanta::server
