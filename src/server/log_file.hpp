// sidecar.log: every line the server prints, kept for bug reports.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_file.hpp"

namespace orvanta::server {

// Who may write where the log goes, which decides how far the way there is
// trusted (see platform/log_file.hpp).
using LogBase = platform::LogBase;

// How a system writes a path. On Windows "\" separates components and "/"
// counts as one too; a path such as "/tmp\Library" is rooted on the current
// drive.
enum class PathStyle { Posix, Windows };

// The style of the system this program was built for.
PathStyle native_path_style();

// Where the log lives: `relative` (components separated by "/") below `base`.
struct LogLocation {
    std::string base;
    std::string relative;
    LogBase kind = LogBase::Shared;
    PathStyle style = PathStyle::Posix;

    // base followed by relative's components, each joined as `style` joins
    // them: a separator goes in unless the path so far is empty or already
    // ends in one.
    std::string path() const;
};

// Below HOME when it is set, valid UTF-8 and not relative (a relative HOME
// would put the log wherever Orvanta was launched); otherwise below the
// shared /tmp (on Windows, the folder \tmp of the current drive). `home` is
// the value of HOME, unset when absent.
LogLocation sidecar_log_location(const std::optional<std::string>& home, PathStyle style = PathStyle::Posix);
LogLocation sidecar_log_location();  // from this process's HOME, in the native style

// e.g. "/home/u/Library/Logs/Orvanta/sidecar.log", or on Windows
// "/tmp\Library\Logs\Orvanta\sidecar.log": where the log goes when that place
// can be used (see open_sidecar_log).
std::string sidecar_log_path(const std::optional<std::string>& home, PathStyle style = PathStyle::Posix);
std::string sidecar_log_path();  // from this process's HOME, in the native style

// Places of our own for the log when the usual one cannot be used, say
// because someone else took /tmp/Library first.
struct LogFallbacks {
    // A folder only the user can reach: XDG_RUNTIME_DIR when set; on
    // Windows the user's local application-data folder.
    std::optional<std::string> runtime_dir;
    std::string temp_dir = "/tmp";  // where a folder of our own is made
};
LogFallbacks sidecar_log_fallbacks();  // from this process's environment

class SidecarLogFile;

// The log at `preferred`, or else at the first fallback that can be used:
// <runtime_dir>/Orvanta/sidecar.log (a private folder by definition), then
// sidecar.log in a new folder of our own in `temp_dir` (with a name nobody can guess, so
// nobody can have planted it). Without any of them the log has no file. The
// fallbacks' paths are written in `preferred`'s style.
std::shared_ptr<SidecarLogFile> open_sidecar_log(const LogLocation& preferred, const LogFallbacks& fallbacks);

// The open log, shared by the threads that read the server's output. Without a
// file (it could not be opened) appending does nothing: the app runs on.
class SidecarLogFile {
    struct Token {};

public:
    // Creates the missing directories (mode 0700) and opens the file for
    // appending, mode 0600 when created, never truncating; how far the way
    // there is trusted depends on `where.kind`. A file that is not a regular
    // file leaves the log without a file, as does any failure.
    static std::shared_ptr<SidecarLogFile> open(const LogLocation& where);

    SidecarLogFile(Token, std::optional<platform::OpenedLog> opened, std::optional<std::string> path);
    SidecarLogFile(const SidecarLogFile&) = delete;
    SidecarLogFile& operator=(const SidecarLogFile&) = delete;

    bool has_file() const;

    // The path of the file being written, none without a file.
    const std::optional<std::string>& path() const { return path_; }

    // Writes the record "[tag] text\n" with one write(2) (continued only after
    // a short write or an interruption) so concurrent writers never
    // interleave. Builds nothing on the heap: this runs once for every line
    // the server prints. A failed write (a full disk) costs only what did not
    // reach the file, and the log says so as soon as a write succeeds again:
    // a record of its own, "[log] the server's output above is incomplete:
    // N bytes could not be written (reason)", after a "\n" that ends a record
    // cut short, so that a shortened record never passes for a whole one.
    void append(std::string_view tag, std::string_view text);

    // One record in parts, for a line too long to hold: `text` is the next
    // stretch of the line's decoded text (whole characters), `last` ends the
    // record. The record comes out as append would have written the whole
    // trimmed text: the first part writes "[tag] ", each part is written as
    // it comes except a trailing run of white space, which is held until text
    // follows it (or dropped when the record ends first), and the last part
    // writes "\n". One record at a time; `tag` counts in the first part only.
    // Once a part fails to be written, the rest of the record is left out
    // rather than written after a gap, and the log says so as append does.
    void append_part(std::string_view tag, std::string_view text, bool last);

    // Says what a failed write lost, if the log has not said so yet.
    ~SidecarLogFile();

    // The log held by one writer for a run of records, each written as
    // append and append_part write it, as it comes: the lock is taken once for
    // the run instead of once for every line. Other writers wait for the run.
    class Run {
    public:
        explicit Run(SidecarLogFile& log) : log_(log), lock_(log.mutex_) {}
        void append(std::string_view tag, std::string_view text) { log_.append_locked(tag, text); }
        void append_part(std::string_view tag, std::string_view text, bool last) {
            log_.append_part_locked(tag, text, last);
        }

    private:
        SidecarLogFile& log_;
        std::lock_guard<std::mutex> lock_;
    };

private:
    void append_locked(std::string_view tag, std::string_view text);
    // Longer texts are written from where they lie instead of being copied
    // into the record buffer.
    static constexpr std::size_t max_assembled_text = 64 * 1024;
    void append_uncopied(std::string_view tag, std::string_view text);
    void append_part_locked(std::string_view tag, std::string_view text, bool last);

    // Writes the next stretch of the log, first saying what earlier writes
    // lost if that is still to be said. False when not all of it reached the
    // file; inside a record in parts that already lost a part, nothing is
    // written, only counted.
    bool write(std::string_view record);  // a whole record
    bool write_parts(std::initializer_list<std::string_view> parts);
    bool note_failed_write(std::uint64_t size, platform::WriteOutcome outcome);
    void end_record_in_parts();
    // The record that says what was lost; true once it is in the file.
    bool say_what_was_lost();

    // Trailing white space of an open record, held until text follows it
    // (then written) or the record ends (then dropped). A line may end in
    // gigabytes of it, which must cost neither their length in memory nor,
    // on a nearly full disk, room the record itself needs; so it is held as
    // runs: a run of one repeated character is a count, and only what
    // alternates is kept as it is, in memory up to a limit and beyond it in a
    // file with no name beside the log.
    class HeldWhiteSpace {
    public:
        // `white` is white space in whole characters.
        void add(std::string_view white, const platform::NativeFile& folder);
        // Hands what is held to `write` in pieces, oldest first, then holds
        // nothing; returns how many bytes of it could not be had back (a
        // failing spill file).
        std::uint64_t write_out(const std::function<void(std::string_view)>& write);
        void clear();
        // The bytes held.
        std::uint64_t size() const { return size_; }

    private:
        void close_run(const platform::NativeFile& folder);
        void close_literal(const platform::NativeFile& folder);
        void add_encoded(std::string_view encoded, const platform::NativeFile& folder);

        std::uint64_t size_ = 0;
        // The newest run of one character, still growing.
        std::string unit_;
        std::uint64_t count_ = 0;
        // Short runs in a row, as they came, not yet encoded.
        std::string literal_;
        // Older runs, encoded: counted runs and stretches as they came.
        std::string encoded_;
        // The oldest encoded runs, when they outgrow memory.
        platform::NativeFile spill_;
        std::uint64_t spilled_ = 0;
        bool spill_full_ = false;  // the disk had no room: memory holds the rest
    };

    // What failed writes lost since the log last said so.
    struct Loss {
        std::uint64_t bytes = 0;
        int error = 0;            // the first failure's
        bool unfinished = false;  // the file ends inside a record
    };

    mutable std::mutex mutex_;
    platform::NativeFile file_;    // none: the log has no file
    platform::NativeFile folder_;  // the log's folder, for the held white space
    std::optional<std::string> path_;
    // Where short records are put together; it keeps its capacity, which
    // stays small because long texts never pass through it.
    std::vector<char> record_;
    bool part_open_ = false;          // a record written in parts has begun
    bool part_reached_file_ = false;  // some of that record is in the file
    bool part_lost_ = false;          // some of that record is not
    HeldWhiteSpace held_;
    Loss loss_;
};

// Inline: this runs for every line the server prints, in the pump's loop.
inline void SidecarLogFile::append_locked(std::string_view tag, std::string_view text) {
    if (!file_) return;
    if (text.size() > max_assembled_text) return append_uncopied(tag, text);
    // Put together with plain copies into a buffer that only grows.
    const std::size_t size = tag.size() + text.size() + 4;
    if (record_.size() < size) record_.resize(std::max(size, 2 * record_.size()));
    char* at = record_.data();
    *at++ = '[';
    for (const char c : tag) *at++ = c;  // a few letters: no call for them
    *at++ = ']';
    *at++ = ' ';
    std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\n';
    write(std::string_view(record_.data(), size));
}

inline bool SidecarLogFile::write(std::string_view record) {
    if (loss_.bytes != 0 && !say_what_was_lost()) return note_failed_write(record.size(), {});
    const platform::WriteOutcome outcome = platform::append_record(file_, record);
    if (outcome.written == record.size()) [[likely]]
        return true;
    return note_failed_write(record.size(), outcome);
}

// Appends "[tag] text\n" with the text's trailing white space removed. `text`
// is valid UTF-8; the tags in use are "out" and "err".
void append_log_line(SidecarLogFile& log, std::string_view tag, std::string_view text);

}  // namespace orvanta::server
