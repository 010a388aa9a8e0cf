#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "updater/archive_install.hpp"
#include "updater/updater.hpp"

namespace orvanta::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view apt_command = "sudo apt update && sudo apt install --only-upgrade orvanta";
// Bounds on what a release archive may unpack to: far above a real release,
// far below what would fill a disk.
constexpr std::uint64_t max_unpacked_bytes = std::uint64_t{4} << 30;
constexpr std::size_t max_entries = 100'000;

Error installation_error(std::string reason) { return {ErrorKind::Installation, std::move(reason)}; }
Error archive_error(std::string reason) { return installation_error("the release archive " + std::move(reason)); }

std::string errno_text() { return std::strerror(errno); }

// An archive member's path as its parts, "." dropped; nothing when it is
// absolute, empty or climbs with "..".
std::optional<std::vector<std::string>> safe_parts(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

// Whether a symbolic link at `parts` (top folder first) with this target stays
// inside the top folder, judged by its text alone: a first, cheap refusal
// before anything is written. Links through other links are judged on disk
// once the whole tree is there (links_leading_out).
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
    if (parts.size() < 2 || target.empty() || target.front() == '/') return false;
    // The folder holding the link, below the top folder.
    std::vector<std::string_view> place(parts.begin() + 1, parts.end() - 1);
    while (!target.empty()) {
        const auto slash = target.find('/');
        const std::string_view part = target.substr(0, slash);
        if (part == "..") {
            if (place.empty()) return false;
            place.pop_back();
        } else if (!part.empty() && part != ".") {
            place.push_back(part);
        }
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    return true;
}

// The file system resolves a link's target one part at a time, following
// every link it meets on the way, each relative to the folder that holds it:
// "a -> c/.." leads out when c is itself a link to a folder one deeper. This
// walks `link` (relative to `tree`) the same way over what is on disk, and
// says whether it ever steps above `tree` or to an absolute path. A part that
// does not exist is taken as a folder, so a link that a later folder would
// turn outward is refused now. Too many links on the way (a loop) is refused
// too, as the system would refuse to follow it.
bool resolves_inside(const fs::path& tree, const fs::path& link) {
    constexpr int max_links_followed = 40;  // the kernel's own limit
    std::vector<std::string> place;          // where the walk stands, below tree
    std::vector<std::string> pending;        // the parts still to walk, last first
    for (const auto& part : link) pending.insert(pending.begin(), part.string());
    int followed = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (place.empty()) return false;
            place.pop_back();
            continue;
        }
        place.push_back(part);
        fs::path here = tree;
        for (const auto& step : place) here /= step;
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(here, error))) continue;
        if (++followed > max_links_followed) return false;
        const fs::path target = fs::read_symlink(here, error);
        if (error || target.empty() || target.is_absolute()) return false;
        place.pop_back();  // the target is relative to the link's folder
        std::vector<std::string> target_parts;
        for (const auto& step : target) target_parts.push_back(step.string());
        for (auto it = target_parts.rbegin(); it != target_parts.rend(); ++it) pending.push_back(*it);
    }
    return true;
}

// The first link in the unpacked tree that leads out of it, if any.
std::optional<std::string> link_leading_out(const fs::path& tree) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(tree, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_symlink(error)) continue;
        const fs::path relative = it->path().lexically_relative(tree);
        if (!resolves_inside(tree, relative)) {
            std::error_code ignored;
            return relative.string() + " -> " + fs::read_symlink(it->path(), ignored).string();
        }
    }
    if (error) return "(the unpacked tree could not be read: " + error.message() + ")";
    return std::nullopt;
}

std::string special_kind(mode_t type) {
    switch (type) {
    case AE_IFCHR:
    case AE_IFBLK:
        return "a device file";
    case AE_IFIFO:
        return "a named pipe";
    case AE_IFSOCK:
        return "a socket";
    default:
        return "a file of unknown kind";
    }
}

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Unpacks the archive's top folder as `destination`, checking every member
// before it is written.
Result<> unpack(const fs::path& archive_path, const fs::path& destination) {
    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) return installation_error("the archive library could not be initialised");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Permissions are cleaned below; owners are never restored. libarchive's
    // own guards stay on behind ours.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return archive_error("could not be opened: " + std::string(archive_error_string(reader.get())));
    }

    std::optional<std::string> top;
    std::uint64_t unpacked = 0;
    std::size_t entries = 0;
    auto destination_of = [&](const std::vector<std::string>& parts) {
        fs::path path = destination;
        for (auto it = parts.begin() + 1; it != parts.end(); ++it) path /= *it;
        return path;
    };
    // Checks a member's path; the first member fixes the top folder.
    auto check_path = [&](const char* raw, std::vector<std::string>& parts) -> Result<> {
        const std::string name = raw ? raw : "";
        const auto checked = safe_parts(name);
        if (!checked) return archive_error("holds a path that is absolute or leaves its folder: \"" + name + "\"");
        parts = *checked;
        if (!top) top = parts.front();
        if (parts.front() != *top) return archive_error("holds more than one top folder (" + *top + ", " + parts.front() + ")");
        return {};
    };

    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return archive_error("is damaged: " + std::string(archive_error_string(reader.get())));
        if (++entries > max_entries) return archive_error("holds more than " + std::to_string(max_entries) + " files");

        std::vector<std::string> parts;
        if (auto path = check_path(archive_entry_pathname(entry), parts); !path) return path;
        const std::string shown = archive_entry_pathname(entry);
        const mode_t type = archive_entry_filetype(entry);

        // Before any check of a link's place: a top folder must be a folder.
        if (parts.size() == 1 && type != AE_IFDIR) return archive_error("holds no top folder, only files");
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            std::vector<std::string> target;
            if (auto path = check_path(hardlink, target); !path) return path;
            archive_entry_set_hardlink(entry, destination_of(target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(parts, target)) {
                return archive_error("holds a link pointing outside it: " + shown + " -> " + (target ? target : ""));
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return archive_error("holds " + special_kind(type) + ", which is refused: " + shown);
        }

        if (type == AE_IFREG) {
            const auto size = archive_entry_size(entry);
            unpacked += size > 0 ? static_cast<std::uint64_t>(size) : 0;
            if (unpacked > max_unpacked_bytes) return archive_error("unpacks to more than 4 GiB, which is refused");
        }
        // No set-id bits, nothing writable by others; always ours to read and remove.
        const mode_t perm = archive_entry_perm(entry) & 0755;
        archive_entry_set_perm(entry, type == AE_IFDIR ? (perm | 0700) : (perm | 0600));
        archive_entry_set_pathname(entry, destination_of(parts).c_str());

        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            return archive_error("could not be unpacked: " + std::string(archive_error_string(writer.get())));
        }
        if (type == AE_IFREG && !archive_entry_hardlink(entry)) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read < ARCHIVE_WARN) return archive_error("is damaged: " + std::string(archive_error_string(reader.get())));
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
                    return archive_error("could not be unpacked: " + std::string(archive_error_string(writer.get())));
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            return archive_error("could not be unpacked: " + std::string(archive_error_string(writer.get())));
        }
    }
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
        return archive_error("could not be unpacked: " + std::string(archive_error_string(writer.get())));
    }
    if (!top) return archive_error("is empty");
    return {};
}

// The unpacked tree must be a relocatable Orvanta: the program where ours is,
// and the mark that says the tree updates itself.
Result<> check_tree(const fs::path& tree, const Installation& installation) {
    const fs::path relative = installation.executable.lexically_relative(installation.root);
    struct stat info {};
    if (::lstat((tree / relative).c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0) {
        return archive_error("holds no program " + relative.string());
    }
    if (read_package_kind(tree / "lib" / "orvanta") != "archive") {
        return archive_error("is not a relocatable Orvanta (lib/orvanta/package-kind does not say \"archive\")");
    }
    return {};
}

// Swapping replaces the whole folder, so it must be Orvanta's alone: what sits
// at its top the release must have too, and its bin/ and lib/ hold only our
// own. This stops an archive unpacked into a shared prefix (/usr/local,
// ~/.local) from taking everything else there with it.
Result<> check_dedicated(const fs::path& root, const fs::path& tree) {
    const auto foreign = [&](const std::string& name) {
        return installation_error("the installation folder " + root.string() + " holds " + name +
                                  ", which is not part of Orvanta; install Orvanta in a folder of its own");
    };
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root, error)) {
        const std::string name = entry.path().filename().string();
        if (!fs::exists(fs::symlink_status(tree / name))) return foreign(name);
    }
    if (error) return installation_error("the installation folder can't be read: " + error.message());
    for (const char* shared : {"bin", "lib"}) {
        for (const auto& entry : fs::directory_iterator(root / shared, error)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("orvanta")) return foreign(std::string(shared) + "/" + name);
        }
    }
    return {};
}

// Puts `tree` where `root` is in one step; the old tree ends up at `tree`.
// Where the file system can't exchange, two renames with a way back.
Result<> swap_into_place(const fs::path& tree, const fs::path& root, const fs::path& spare) {
    if (::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return installation_error("the installation could not be replaced: " + errno_text());
    }
    if (::rename(root.c_str(), spare.c_str()) != 0) {
        return installation_error("the installation could not be replaced: " + errno_text());
    }
    if (::rename(tree.c_str(), root.c_str()) != 0) {
        const std::string reason = errno_text();
        ::rename(spare.c_str(), root.c_str());
        return installation_error("the installation could not be replaced: " + reason);
    }
    return {};
}

}  // namespace

namespace detail {

Result<> replace_with_archive(const fs::path& archive_path, const Installation& installation) {
    if (auto installable = check_installable(installation); !installable) return installable;
    const fs::path& root = installation.root;

    // Beside the installation, so the swap is a rename on one file system; 0700
    // so nobody else can reach into the new tree before it is in place.
    std::string pattern = (root.parent_path() / ".orvanta-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        return installation_error("Orvanta can't write beside its installation folder (" + root.parent_path().string() +
                                  "): " + errno_text());
    }
    const fs::path staging = pattern;
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup{staging};

    const fs::path tree = staging / "new";
    if (auto unpacked = unpack(archive_path, tree); !unpacked) return unpacked;
    // Only now is every link in place to be resolved as the system will.
    if (auto out = link_leading_out(tree)) return archive_error("holds a link pointing outside it: " + *out);
    if (auto checked = check_tree(tree, installation); !checked) return checked;
    if (auto dedicated = check_dedicated(root, tree); !dedicated) return dedicated;

    struct stat info {};
    if (::stat(root.c_str(), &info) == 0) ::chmod(tree.c_str(), info.st_mode & 0755);
    return swap_into_place(tree, root, staging / "old");
}

}  // namespace detail

Result<Installation> find_installation(const fs::path& executable) {
    std::error_code error;
    const fs::path program = fs::canonical(executable, error);
    if (error) return installation_error("the program's own location is unknown: " + error.message());
    // The program sits in <root>/lib/orvanta with the package mark beside it;
    // <root>/bin/orvanta only links to it.
    const fs::path app_dir = program.parent_path();
    const auto kind = read_package_kind(app_dir);
    if (!kind || app_dir.filename() != "orvanta" || app_dir.parent_path().filename() != "lib") {
        return installation_error("this copy of Orvanta was not installed from a release package, so it can't update itself");
    }
    const fs::path root = app_dir.parent_path().parent_path();
    if (*kind == "archive") return Installation{root, program, PackageKind::Archive};
    if (*kind == "deb") return Installation{root, program, PackageKind::Deb};
    return installation_error("this copy of Orvanta comes from an unknown kind of package (\"" + *kind + "\")");
}

Result<Installation> current_installation() { return find_installation("/proc/self/exe"); }

Result<> check_installable(const Installation& installation) {
    if (installation.kind == PackageKind::Deb) {
        return Error{ErrorKind::PackageManager,
                     "Orvanta was installed with the system's package manager, which installs its updates too: run " +
                         std::string(apt_command)};
    }
    return {};
}

Result<Installed> install_update(DownloadedUpdate update, const Installation& installation) {
    if (auto installable = check_installable(installation); !installable) return installable.error();
    if (!update.file().filename().string().ends_with(".tar.gz")) {
        return installation_error("the release file " + update.file().filename().string() +
                                  " is not a .tar.gz archive, which is what this installation updates from");
    }
    if (auto replaced = detail::replace_with_archive(update.file(), installation); !replaced) return replaced.error();
    return Installed{update.release().version, installation.executable};
}

Result<Installed> download_and_install(const Updater& updater, const Release& release, const Installation& installation,
                                       const Progress& progress, std::stop_token stop) {
    if (auto installable = check_installable(installation); !installable) return installable.error();
    auto downloaded = updater.download(release, progress, std::move(stop));
    if (!downloaded) return downloaded.error();
    return install_update(std::move(*downloaded), installation);
}

}  // namespace orvanta::updater
