#include "server/log_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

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

// Closes a descriptor when the walk moves on or gives up.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The directory `name` inside `parent`, created if missing; -1 unless it is a
// real directory (not a symbolic link) that belongs to this user.
int enter_own_directory(int parent, const std::string& name) {
    ::mkdirat(parent, name.c_str(), 0700);  // failure shows when opening
    Descriptor dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return -1;
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0 || info.st_uid != ::geteuid()) return -1;
    return dir.release();
}

// The log file `name` inside `dir`, opened for appending; -1 unless it is a
// regular file reached without a symbolic link. O_NONBLOCK keeps a planted
// FIFO from blocking the open; it is cleared again for the regular file.
int open_for_append(int dir, const std::string& name) {
    Descriptor file(::openat(dir, name.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                             0600));
    if (file.get() < 0) return -1;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    return file.release();
}

std::optional<int> open_log_descriptor(const LogLocation& where) {
    const auto components = path_components(where.relative);
    if (components.empty()) return std::nullopt;
    for (const auto& component : components) {
        if (component == "." || component == "..") return std::nullopt;  // stay below the base
    }

    Descriptor dir(::open(where.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::nullopt;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        Descriptor next(enter_own_directory(dir.get(), components[i]));
        if (next.get() < 0) return std::nullopt;
        dir = std::move(next);
    }
    const int fd = open_for_append(dir.get(), components.back());
    if (fd < 0) return std::nullopt;
    return fd;
}

// Longer texts are written in place (writev) instead of being copied into
// the record buffer.
constexpr std::size_t max_assembled_text = 64 * 1024;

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
    const bool usable = home && !home->empty();
    return {usable ? *home : std::string("/tmp"), std::string(log_below_base)};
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

std::shared_ptr<SidecarLogFile> SidecarLogFile::open(const LogLocation& where) {
    return std::make_shared<SidecarLogFile>(Token{}, open_log_descriptor(where));
}

SidecarLogFile::SidecarLogFile(Token, std::optional<int> fd) : fd_(fd) {}

SidecarLogFile::~SidecarLogFile() {
    if (fd_) ::close(*fd_);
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
    iovec parts[] = {{const_cast<char*>(head.data()), head.size()},
                     {const_cast<char*>(text.data()), text.size()},
                     {const_cast<char*>("\n"), 1}};
    write_all(*fd_, parts, 3);
}

void append_log_line(SidecarLogFile& log, std::string_view tag, std::string_view text) {
    log.append(tag, trim_trailing_white_space(text));
}

}  // namespace orvanta::server
