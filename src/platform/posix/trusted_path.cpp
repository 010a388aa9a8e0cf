#include "platform/posix/trusted_path.hpp"

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvanta::platform {

namespace {

// As many links as the kernel itself follows in one path.
constexpr int max_links = 40;

bool owned_by_user_or_root(const struct stat& info) { return info.st_uid == ::geteuid() || info.st_uid == 0; }

Descriptor open_root() {
    Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root || !trustworthy_folder(root.get())) return Descriptor();
    return root;
}

// One component still to walk; `from_link` when a link's target named it, so
// that it is never created.
struct Step {
    std::string name;
    bool from_link;
};

// Puts the components of `path` in front of what is left to walk.
void walk_first(std::deque<Step>& steps, std::string_view path, bool from_link) {
    std::vector<Step> components;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto component = path.substr(0, slash);
        if (!component.empty() && component != ".") components.push_back({std::string(component), from_link});
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    steps.insert(steps.begin(), components.begin(), components.end());
}

std::optional<std::string> read_link(int folder, const std::string& name) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        if (target.size() >= PATH_MAX) return std::nullopt;
        target.resize(target.size() * 2);
    }
}

Descriptor enter_folder(int folder, const Step& step) {
    const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Descriptor next(::openat(folder, step.name.c_str(), flags));
    if (!next && errno == ENOENT && !step.from_link) {
        if (::mkdirat(folder, step.name.c_str(), 0700) != 0 && errno != EEXIST) return Descriptor();
        next.reset(::openat(folder, step.name.c_str(), flags));
    }
    // Checked on the descriptor, so that what is checked is what was entered.
    if (!next || !trustworthy_folder(next.get())) return Descriptor();
    return next;
}

// Where a walk ends: the last folder, and the last component when the walk
// is for a file.
struct WalkEnd {
    Descriptor folder;
    std::optional<Step> file;
};

std::optional<WalkEnd> walk(std::string_view path, bool to_file) {
    if (!path.starts_with('/')) return std::nullopt;
    std::deque<Step> steps;
    walk_first(steps, path, false);
    Descriptor folder = open_root();
    if (!folder) return std::nullopt;
    int links = 0;
    while (!steps.empty()) {
        Step step = std::move(steps.front());
        steps.pop_front();
        if (step.name == "..") {
            // Leads to a folder that is checked like any other; nobody can
            // replace a folder's "..".
            Descriptor parent(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!parent || !trustworthy_folder(parent.get())) return std::nullopt;
            folder = std::move(parent);
            continue;
        }
        struct stat info {};
        if (::fstatat(folder.get(), step.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
            // The folder it lies in is trustworthy, so the owner is who made it.
            if (!owned_by_user_or_root(info) || ++links > max_links) return std::nullopt;
            const auto target = read_link(folder.get(), step.name);
            if (!target) return std::nullopt;
            if (target->starts_with('/')) {
                folder = open_root();
                if (!folder) return std::nullopt;
            }
            walk_first(steps, *target, true);
            continue;
        }
        if (to_file && steps.empty()) return WalkEnd{std::move(folder), std::move(step)};
        folder = enter_folder(folder.get(), step);
        if (!folder) return std::nullopt;
    }
    if (to_file) return std::nullopt;  // the path names a folder
    return WalkEnd{std::move(folder), std::nullopt};
}

bool owned_as_required(const struct stat& info, FileOwner owner) {
    return owner == FileOwner::UserOrRoot ? owned_by_user_or_root(info) : info.st_uid == ::geteuid();
}

// Clears O_NONBLOCK again once the file is known to be a regular file (it
// keeps a planted FIFO from blocking the open); -1 for anything else.
int regular_file_or_nothing(Descriptor file, FileOwner owner) {
    if (!file) return -1;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || !owned_as_required(info, owner)) return -1;
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    return file.release();
}

}  // namespace

bool trustworthy_folder(int folder) {
    struct stat info {};
    if (::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || !owned_by_user_or_root(info)) return false;
    return (info.st_mode & 022) == 0 || (info.st_mode & S_ISVTX) != 0;
}

int open_regular_for_append(int folder, const std::string& name, bool create, FileOwner owner) {
    constexpr int append_flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Descriptor existing(::openat(folder, name.c_str(), append_flags));
        if (existing) return regular_file_or_nothing(std::move(existing), owner);
        if (errno != ENOENT || !create) return -1;
        Descriptor created(::openat(folder, name.c_str(), append_flags | O_CREAT | O_EXCL, 0600));
        if (created) return regular_file_or_nothing(std::move(created), owner);
        if (errno != EEXIST) return -1;  // EEXIST: made meanwhile, so open it as it is now
    }
    return -1;
}

Descriptor open_trusted_folder(std::string_view path) {
    auto end = walk(path, false);
    return end ? std::move(end->folder) : Descriptor();
}

std::optional<TrustedFile> open_trusted_for_append(std::string_view path) {
    auto end = walk(path, true);
    if (!end) return std::nullopt;
    Descriptor file(
        open_regular_for_append(end->folder.get(), end->file->name, !end->file->from_link, FileOwner::UserOrRoot));
    if (!file) return std::nullopt;
    return TrustedFile{std::move(end->folder), std::move(file)};
}

}  // namespace orvanta::platform
