// Child processes with piped standard streams, on Linux.
//
// fork/exec by hand rather than Boost.Process: the version Debian ships leaks
// our descriptors into the child. We fork a guard, and the guard forks and
// execs the child, which sees only its three pipes. The guard owns the
// child's whole process tree, tells us when the child has ended, and ends
// the tree when we drop the handle or die (server_guard.cpp says why it is
// built that way). We never signal anything ourselves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/posix/descriptor.hpp"
#include "platform/posix/server_guard.hpp"
#include "platform/process.hpp"
#include "server/output.hpp"

extern char** environ;

namespace orvanta::shell {

namespace {

// One read per stream per wake-up, of at most this much: lines are handed out
// between reads, so what waits in memory stays this small however fast the
// server prints, and a server waiting for room in a full pipe gets some after
// every few thousand lines rather than after a large batch.
constexpr std::size_t read_chunk = 64 * 1024;
// Room in each output pipe, so a server printing in bursts keeps running while
// we write what it printed before (the kernel's default is 64 KiB). At most
// what an unprivileged process may ask for by default (fs.pipe-max-size).
constexpr int output_pipe_capacity = 1024 * 1024;
// After the server has ended its pipes hold at most their capacity of its
// output; whatever a helper it left behind prints beyond this is not read.
constexpr std::size_t drain_limit = 4 * output_pipe_capacity;
// A line longer than this is handed on in pieces rather than held whole, so a
// line of any length costs a few times this much memory, not its length.
constexpr std::size_t long_line_piece = 256 * 1024;
// While one stream's long line is handed on in pieces, the other stream's
// lines wait so they cannot land inside its record; once this much waits
// (text plus the events' own size), that stream is not read until the long
// line ends. The server then blocks on that stream's full pipe, which stops
// a sane server at worst briefly: the long line goes on being read, and it
// ends at its line end, at the end of its stream, or when the server ends.
// Only a server that writes more than this and a full pipe to one stream
// while in the middle of a line of over long_line_piece on the other, and
// waits for the first before finishing the second, would stop for good;
// the application itself stays responsive and still stops it at exit.
constexpr std::size_t waiting_lines_limit = 4 * 1024 * 1024;

std::string os_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

using platform::Descriptor;

// The guard rearranges descriptors 0 to 9; keep ours clear of them so no
// dup2 lands on a descriptor it still has to move.
Descriptor above_guard_descriptors(int fd) {
    if (fd >= 10) return Descriptor(fd);
    Descriptor moved(fcntl(fd, F_DUPFD_CLOEXEC, 10));
    ::close(fd);
    return moved;
}

struct Pipe {
    Descriptor read_end, write_end;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Error{"cannot create a pipe: " + os_error_text(errno)};
    return Pipe{above_guard_descriptors(fds[0]), above_guard_descriptors(fds[1])};
}

std::vector<std::string> child_environment(const Command& command) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view variable = *entry;
        std::string_view name = variable.substr(0, variable.find('='));
        bool overridden = false;
        for (const auto& [override_name, value] : command.environment) overridden |= name == override_name;
        if (!overridden) variables.emplace_back(variable);
    }
    for (const auto& [name, value] : command.environment) variables.push_back(name + "=" + value);
    return variables;
}

// The guard is our child, so its pid stays its own, never another process's,
// until we reap it: the root under which the server's processes are found.
class GuardProcess {
public:
    explicit GuardProcess(pid_t pid) : pid_(pid) {}

    // Reaps the guard if it has ended; with `wait`, waits for its end, which
    // is only done once it is known to be ending.
    void reap(bool wait) {
        std::lock_guard lock(mutex_);
        if (reaped_) return;
        siginfo_t info{};
        int result;
        do result = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | (wait ? 0 : WNOHANG));
        while (result != 0 && errno == EINTR);
        reaped_ = result == 0 ? info.si_pid == pid_ : errno == ECHILD;
    }

    bool owns_loopback_listener(std::uint16_t port) {
        std::lock_guard lock(mutex_);  // no reaping, so no reuse of the pid, during the search
        return !reaped_ && listener_in_process_tree(pid_, port);
    }

private:
    const pid_t pid_;
    std::mutex mutex_;
    bool reaped_ = false;
};

class PosixChild final : public ChildProcess {
public:
    PosixChild(pid_t pid, Descriptor life, Descriptor stdin_write, std::shared_ptr<std::atomic<bool>> stop_requested)
        : pid_(pid),
          life_(std::move(life)),
          stdin_write_(std::move(stdin_write)),
          stop_requested_(std::move(stop_requested)) {}

    std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

    void kill() override {
        // Marked first, so the end this causes is never mistaken for a failure.
        stop_requested_->store(true);
        life_.reset();
        stdin_write_.reset();
    }

private:
    pid_t pid_;
    Descriptor life_;  // closing it (or dying) makes the guard end the server and all it started
    Descriptor stdin_write_;
    std::shared_ptr<std::atomic<bool>> stop_requested_;
};

class PosixEvents final : public ProcessEvents {
public:
    PosixEvents(Descriptor stdout_read, Descriptor stderr_read, Descriptor guard_report,
                std::shared_ptr<GuardProcess> guard, std::shared_ptr<std::atomic<bool>> stop_requested)
        : streams_{Stream{std::move(stdout_read), ProcessEvent::Kind::StdoutLine, "standard output"},
                   Stream{std::move(stderr_read), ProcessEvent::Kind::StderrLine, "standard error"}},
          guard_report_(std::move(guard_report)),
          guard_(std::move(guard)),
          stop_requested_(std::move(stop_requested)) {}

    ~PosixEvents() override { guard_->reap(false); }

    bool stop_requested() const override { return stop_requested_->load(); }

    std::optional<ProcessEvent> next() override {
        if (taken_ == queue_.size()) {
            // Everything read so far is handed out, and the consumer is done
            // with it: the buffers may be read into again. The slots are kept,
            // so a flood of lines costs no allocation per line.
            queue_.clear();
            kept_.clear();
            taken_ = 0;
            while (queue_.empty() && !ended_) wait_for_more();
            if (queue_.empty()) return std::nullopt;
        }
        return queue_[taken_++];
    }

private:
    // A line kept back while the other stream's long line is open.
    struct WaitingLine {
        std::size_t size;
        bool continues;
    };

    struct Stream {
        Descriptor fd;
        ProcessEvent::Kind kind;
        const char* name;
        server::LineSplitter splitter{long_line_piece};
        // What the last read brought. The lines handed out point into it, so
        // it is read into again only once they are all handed out.
        std::vector<char> buffer = std::vector<char>(read_chunk);
        // Lines read while the other stream's long line is open: their bytes
        // one after another, and each line's size.
        std::string waiting_bytes{};
        std::vector<WaitingLine> waiting{};
    };

    // What waits, text and bookkeeping together.
    static std::size_t waiting_size(const Stream& stream) {
        return stream.waiting_bytes.size() + stream.waiting.size() * sizeof(WaitingLine);
    }

    // Not read for now: too much of it waits for the other stream's long line.
    static bool held_back(const Stream& stream) { return waiting_size(stream) >= waiting_lines_limit; }

    Stream& other(const Stream& stream) { return &stream == &streams_[0] ? streams_[1] : streams_[0]; }

    // `bytes` as it can be handed out: a line in the stream's read buffer
    // stays there until all is handed out; one the splitter put together in a
    // buffer of its own is valid only now, so it is kept here.
    std::string_view lasting(const Stream& stream, std::string_view bytes) {
        const std::less<const char*> before;
        const char* begin = stream.buffer.data();
        const char* end = begin + stream.buffer.size();
        if (!before(bytes.data(), begin) && !before(end, bytes.data() + bytes.size())) return bytes;
        return kept_.emplace_back(bytes);
    }

    // Queues a line (or a piece of one) of `stream`, unless the other stream's
    // long line is open: then it waits until that line has ended.
    void add_line(Stream& stream, std::string_view bytes, bool continues) {
        if (open_line_ && open_line_ != &stream) {
            stream.waiting_bytes.append(bytes);
            stream.waiting.push_back({bytes.size(), continues});
            return;
        }
        queue_.push_back({stream.kind, lasting(stream, bytes), {}, std::nullopt, continues});
        open_line_ = continues ? &stream : nullptr;
        if (!open_line_) release_waiting(other(stream));
    }

    void release_waiting(Stream& stream) {
        if (stream.waiting.empty()) return;
        const std::string_view bytes = kept_.emplace_back(std::move(stream.waiting_bytes));
        std::size_t at = 0;
        for (const WaitingLine& line : stream.waiting) {
            open_line_ = line.continues ? &stream : nullptr;
            queue_.push_back({stream.kind, bytes.substr(at, line.size), {}, std::nullopt, line.continues});
            at += line.size;
        }
        stream.waiting_bytes.clear();
        stream.waiting.clear();
    }

    void add_error(std::string error) {
        queue_.push_back({ProcessEvent::Kind::StreamError, {}, kept_.emplace_back(std::move(error)), std::nullopt});
    }

    void wait_for_more() {
        if (exit_code_) {
            drain_some();
            return;
        }
        pollfd watched[3];
        Stream* watched_stream[2];
        nfds_t count = 0;
        for (auto& stream : streams_) {
            if (!stream.fd || held_back(stream)) continue;
            watched_stream[count] = &stream;
            watched[count++] = {stream.fd.get(), POLLIN, 0};
        }
        watched[count++] = {guard_report_.get(), POLLIN, 0};
        if (poll(watched, count, -1) < 0) {
            if (errno != EINTR) fail_waiting("failed to wait for the server (poll): " + os_error_text(errno));
            return;
        }
        for (nfds_t i = 0; i + 1 < count; ++i) {
            if (watched[i].revents) read_available(*watched_stream[i]);
        }
        if (watched[count - 1].revents) process_ended();
    }

    // One read of at most read_chunk: lines are handed out between reads, and
    // each read goes into the stream's own buffer, which the lines handed out
    // point into. At end of file the unterminated rest becomes the last line.
    // True if there may be more to read at once.
    bool read_available(Stream& stream) {
        if (!stream.fd) return false;
        if (held_back(stream)) return true;
        ssize_t n;
        do n = ::read(stream.fd.get(), stream.buffer.data(), stream.buffer.size());
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            drained_ += exit_code_ ? static_cast<std::size_t>(n) : 0;
            stream.splitter.feed({stream.buffer.data(), static_cast<std::size_t>(n)},
                                 [&](std::string_view line, bool continues) { add_line(stream, line, continues); });
            return static_cast<std::size_t>(n) == stream.buffer.size();
        }
        if (n < 0 && errno == EAGAIN) return false;
        if (n < 0) add_error(std::string("failed to read the server's ") + stream.name + ": " + os_error_text(errno));
        finish(stream);
        return false;
    }

    void finish(Stream& stream) {
        stream.splitter.finish([&](std::string_view line, bool continues) { add_line(stream, line, continues); });
        stream.fd.reset();
    }

    // The guard reports the end once the process is a zombie, so everything
    // it wrote is in the pipes by now: what is left there is taken a read's
    // worth at a time (drain_some), like output of a running server, then the
    // end is reported.
    void process_ended() {
        GuardReport report{};
        ssize_t n;
        do n = ::read(guard_report_.get(), &report, sizeof report);
        while (n < 0 && errno == EINTR);
        if (n == sizeof report && report.kind != GuardReport::Started) {
            exit_code_.emplace(report.kind == GuardReport::Exited ? std::optional<int>(report.value) : std::nullopt);
            if (queue_.empty()) drain_some();
            return;
        }
        if (n < 0) {
            fail_waiting("failed to wait for the server (read): " + os_error_text(errno));
            return;
        }
        guard_->reap(true);  // only the guard writes there, so it is ending
        fail_waiting("failed to wait for the server: its guard process ended without telling how the server ended");
    }

    // Whatever the server started may hold its pipes open for much longer;
    // that must not hold back its end, so a pipe counts as drained once it is
    // empty for now (or drain_limit has been read since the end).
    void drain_some() {
        for (auto& stream : streams_) {
            // One held back is read once the other's long line has ended,
            // which this very loop brings about.
            if (!stream.fd || held_back(stream)) continue;
            if (drained_ >= drain_limit || !read_available(stream)) {
                if (stream.fd) finish(stream);
            }
        }
        if (streams_[0].fd || streams_[1].fd) return;
        queue_.push_back({ProcessEvent::Kind::Terminated, {}, {}, *exit_code_});
        ended_ = true;
    }

    void fail_waiting(std::string error) {
        add_error(std::move(error));
        ended_ = true;
    }

    Stream streams_[2];
    Descriptor guard_report_;  // the server's end, from the guard
    std::shared_ptr<GuardProcess> guard_;
    std::shared_ptr<std::atomic<bool>> stop_requested_;
    std::vector<ProcessEvent> queue_;  // events from the last reads; those before taken_ are handed out
    std::size_t taken_ = 0;
    // Texts of queued events that lie in no read buffer. A deque, so that
    // adding one moves none of the others (short strings keep their text
    // inside).
    std::deque<std::string> kept_;
    Stream* open_line_ = nullptr;  // the stream whose long line is being handed on in pieces
    // Once the process has ended: its exit code (none after a signal), and
    // how much has been read from its pipes since.
    std::optional<std::optional<int>> exit_code_;
    std::size_t drained_ = 0;
    bool ended_ = false;
};

std::string start_failure_text(const StartFailure& failure) {
    switch (failure.stage) {
    case StartFailure::Fork: return "cannot start a process: " + os_error_text(failure.error);
    case StartFailure::Supervise: return "cannot watch the started process: " + os_error_text(failure.error);
    default: return os_error_text(failure.error);  // the exec's own failure
    }
}

template <class Record>
ssize_t read_record(const Descriptor& from, Record& record) {
    ssize_t n;
    do n = ::read(from.get(), &record, sizeof record);
    while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

Result<Command> sidecar_command(std::string_view name) {
    std::error_code error;
    auto own_path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return Error{"cannot find the application's own executable: " + error.message()};
    auto directory = own_path.parent_path();
    if (directory.empty()) return Error{"the application's executable has no directory: " + own_path.string()};
    return Command{(directory / name).string(), {}};
}

Result<SpawnedProcess> spawn(const Command& command) {
    auto stdin_pipe = make_pipe();
    if (!stdin_pipe) return stdin_pipe.error();
    auto stdout_pipe = make_pipe();
    if (!stdout_pipe) return stdout_pipe.error();
    auto stderr_pipe = make_pipe();
    if (!stderr_pipe) return stderr_pipe.error();
    auto status_pipe = make_pipe();
    if (!status_pipe) return status_pipe.error();
    auto life_pipe = make_pipe();
    if (!life_pipe) return life_pipe.error();
    auto report_pipe = make_pipe();
    if (!report_pipe) return report_pipe.error();

    // Everything the guard and the child need is prepared here: after fork
    // they may not allocate.
    std::vector<std::string> variables = child_environment(command);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = command.program;
    char* argv[] = {program.data(), nullptr};

    const pid_t guard_pid = fork();
    if (guard_pid < 0) return Error{"cannot start a process: " + os_error_text(errno)};
    if (guard_pid == 0)
        become_server_guard({stdin_pipe->read_end.get(), stdout_pipe->write_end.get(), stderr_pipe->write_end.get(),
                             status_pipe->write_end.get(), life_pipe->read_end.get(), report_pipe->write_end.get()},
                            argv, envp.data());
    auto guard = std::make_shared<GuardProcess>(guard_pid);
    for (Descriptor* theirs : {&stdin_pipe->read_end, &stdout_pipe->write_end, &stderr_pipe->write_end,
                               &status_pipe->write_end, &life_pipe->read_end, &report_pipe->write_end})
        theirs->reset();

    // Dropping the life pipe makes the guard end what it started and exit at
    // once, so it can be reaped here.
    auto give_up = [&](std::string error) {
        life_pipe->write_end.reset();
        guard->reap(true);
        return Error{std::move(error)};
    };
    // The status pipe closes without a word once the exec has succeeded.
    StartFailure failure{};
    ssize_t n = read_record(status_pipe->read_end, failure);
    if (n > 0) return give_up(start_failure_text(failure));
    if (n < 0) return give_up("cannot start a process: " + os_error_text(errno));
    GuardReport started{};
    n = read_record(report_pipe->read_end, started);
    if (n != sizeof started || started.kind != GuardReport::Started)
        return give_up("cannot start a process: its guard process ended before starting it");

    for (int fd : {stdout_pipe->read_end.get(), stderr_pipe->read_end.get()}) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETPIPE_SZ, output_pipe_capacity);  // a smaller pipe still works
    }

    auto stop_requested = std::make_shared<std::atomic<bool>>(false);
    SpawnedProcess spawned;
    spawned.events = std::make_unique<PosixEvents>(std::move(stdout_pipe->read_end), std::move(stderr_pipe->read_end),
                                                   std::move(report_pipe->read_end), guard, stop_requested);
    spawned.child = std::make_unique<PosixChild>(started.value, std::move(life_pipe->write_end),
                                                 std::move(stdin_pipe->write_end), stop_requested);
    // Rooted at the guard: everything the server started, however detached,
    // is the guard's descendant.
    spawned.owns_loopback_listener = [guard](std::uint16_t port) { return guard->owns_loopback_listener(port); };
    return spawned;
}

}  // namespace orvanta::shell
