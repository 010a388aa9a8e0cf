// sidecar.log: every line the server prints, kept for bug reports.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::server {

// Where the log lives: `relative` below `base`. The base is the user's home, or
// the shared /tmp when HOME is unset or empty; only what is below it is created
// and checked by SidecarLogFile::open.
struct LogLocation {
    std::string base;
    std::string relative;

    // base and relative joined with one "/".
    std::string path() const;
};

// `home` is the value of HOME, unset when absent.
LogLocation sidecar_log_location(const std::optional<std::string>& home);
LogLocation sidecar_log_location();  // from this process's HOME

// e.g. "/home/u/Library/Logs/Orvanta/sidecar.log"
std::string sidecar_log_path(const std::optional<std::string>& home);
std::string sidecar_log_path();  // from this process's HOME

// The open log, shared by the threads that read the server's output. Without a
// file (it could not be opened) appending does nothing: the app runs on.
class SidecarLogFile {
    struct Token {};

public:
    // Creates the missing directories below `where.base` (mode 0700) and opens
    // the file for appending, mode 0600 when created, never truncating. Because
    // the base may be the shared /tmp, nothing below the base is trusted: a
    // directory that is a symbolic link or belongs to another user, or a file
    // name that is a symbolic link or not a regular file, leaves the log
    // without a file.
    static std::shared_ptr<SidecarLogFile> open(const LogLocation& where);

    SidecarLogFile(Token, std::optional<int> fd);
    ~SidecarLogFile();
    SidecarLogFile(const SidecarLogFile&) = delete;
    SidecarLogFile& operator=(const SidecarLogFile&) = delete;

    bool has_file() const;

    // Writes the record "[tag] text\n" with one write(2) (continued only after
    // a short write or an interruption) so concurrent writers never
    // interleave; errors are ignored. Builds nothing on the heap: this runs
    // once for every line the server prints.
    void append(std::string_view tag, std::string_view text);

private:
    mutable std::mutex mutex_;
    std::optional<int> fd_;
    // Where short records are put together; it keeps its capacity, which
    // stays small because long texts never pass through it.
    std::string record_;
};

// Appends "[tag] text\n" with the text's trailing white space removed. `text`
// is valid UTF-8; the tags in use are "out" and "err".
void append_log_line(SidecarLogFile& log, std::string_view tag, std::string_view text);

}  // namespace orvanta::server
