// Unpacking release archives on Linux with libarchive. Every member is
// checked before anything is written.
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updater/archive_install.hpp"

namespace orvanta::updater::detail {
namespace {

namespace fs = std::filesystem;

// Bounds on what a release archive may unpack to: far above a real release,
// far below what would fill a disk.
constexpr std::uint64_t max_unpacked_bytes = std::uint64_t{4} << 30;
constexpr std::size_t max_entries = 100'000;

Error archive_error(std::string reason) {
    return {ErrorKind::Installation, "the release archive " + std::move(reason)};
}
Error installation_error(std::string reason) { return {ErrorKind::Installation, std::move(reason)}; }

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

std::string special_kind(mode_t type) {
    switch (type) {
    case AE_IFCHR:
    case AE_IFBLK: return "a device file";
    case AE_IFIFO: return "a named pipe";
    case AE_IFSOCK: return "a socket";
    default: return "a file of unknown kind";
    }
}

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

}  // namespace

Result<> unpack_archive(const fs::path& archive_path, const fs::path& destination) {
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
        if (parts.front() != *top)
            return archive_error("holds more than one top folder (" + *top + ", " + parts.front() + ")");
        return {};
    };

    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN)
            return archive_error("is damaged: " + std::string(archive_error_string(reader.get())));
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
                if (read < ARCHIVE_WARN)
                    return archive_error("is damaged: " + std::string(archive_error_string(reader.get())));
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

}  // namespace orvanta::updater::detail
