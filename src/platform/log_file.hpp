// What the server's log file needs of the operating system: opening it where
// its place can be trusted, appending a record with one write, a file beside
// it for text held while a record is open, and a private folder as a last
// resort. Which place, and what goes into the file, is the log's own business
// (src/server/log_file.cpp); this is only how. Implemented once per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace orvanta::platform {

// An open file or folder of the operating system, closed when its owner lets go.
class NativeFile {
public:
    static constexpr std::intptr_t none = -1;

    NativeFile() = default;
    explicit NativeFile(std::intptr_t handle) : handle_(handle) {}
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;
    NativeFile(NativeFile&& other) noexcept : handle_(std::exchange(other.handle_, none)) {}
    NativeFile& operator=(NativeFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, none);
        }
        return *this;
    }
    ~NativeFile() { close(); }

    explicit operator bool() const { return handle_ != none; }
    std::intptr_t get() const { return handle_; }

private:
    void close();

    std::intptr_t handle_ = none;
};

// Who may write where the log goes, which decides how far the way there is
// trusted.
enum class LogBase {
    // HOME: missing folders are created, HOME itself included, and the
    // user's own symbolic links are followed, as any program does. But HOME
    // may lie in a folder others can write to (HOME=/tmp) or be one another
    // user made, so the whole way from the root is checked: every folder must
    // be the user's or root's, sticky if others may write to it, a link is
    // followed only if it is the user's or root's, nothing is created through
    // a link, and the log must be a regular file of the user's or root's.
    Home,
    // The shared /tmp, where anyone may have planted anything first: the base
    // must be root's or ours (sticky if others may write to it), and nothing
    // below it may be a symbolic link, belong to another user or be writable
    // by others.
    Shared,
    // A folder only we can reach (the runtime directory, a folder we made):
    // the base must be ours with no access for others; below it as Shared.
    Private,
};

// The open log and the folder it lies in.
struct OpenedLog {
    NativeFile file;
    NativeFile folder;  // none where the platform keeps no handle to it
};

// Opens the file `relative` ("a/b/name") below `base` for appending, creating
// the missing folders (only we may enter them) and the file (only we may read
// it), never truncating it; other processes may read, write or delete it
// meanwhile. Nothing when the place is not as `kind` requires, or is not a
// regular file, or cannot be used at all.
std::optional<OpenedLog> open_log_for_append(const std::string& base, std::string_view relative, LogBase kind);

// How far a write got: the bytes that reached the file, and when that is not
// all of them, the system's error code (errno, or GetLastError() on Windows).
struct WriteOutcome {
    std::size_t written = 0;
    int error = 0;
};

// Writes `parts` one after another as one record, with a single write that is
// continued only after a short write or an interruption, so that other
// writers appending to the same file never land inside it. A failure ends
// the write and is only reported: a full disk or a revoked file must not stop
// the application.
WriteOutcome append_record(const NativeFile& file, std::initializer_list<std::string_view> parts);
// The same for a record in one piece, which is how the server's lines come:
// nothing to gather, a plain write.
WriteOutcome append_record(const NativeFile& file, std::string_view record);
// The system's text for a WriteOutcome's error, e.g. "No space left on device".
std::string write_error_text(int error);

// A file with no name in `folder`, which vanishes when closed: room on the
// disk rather than in memory. None where the file system offers no such file
// (the caller then keeps its text in memory).
NativeFile open_scratch_file(const NativeFile& folder);
// Up to buffer.size() bytes from `offset`: how many were read, 0 at the end,
// -1 on failure.
std::ptrdiff_t read_at(const NativeFile& file, std::uint64_t offset, std::span<char> buffer);
// Cuts a scratch file to its first `size` bytes; what is appended next goes
// after them.
void cut_file(const NativeFile& file, std::uint64_t size);

// A new folder in `parent` that only we may enter, named `prefix` and a
// unique ending nobody could have guessed and planted first; nothing when
// none can be made.
std::optional<std::string> make_private_folder(const std::string& parent, std::string_view prefix);
// Removes an empty folder; failures are ignored.
void remove_folder(const std::string& path);

}  // namespace orvanta::platform
