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
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/posix/descriptor.hpp"
#include "platform/posix/server_guard.hpp"
#include "platform/process.hpp"
#include "shell/process_output.hpp"

extern char** environ;

namespace orvanta::shell {

namespace {

// Room in each output pipe, so a server printing in bursts keeps running while
// we write what it printed before (the kernel's default is 64 KiB). At most
// what an unprivileged process may ask for by default (fs.pipe-max-size).
constexpr int output_pipe_capacity = 1024 * 1024;
// After the server has ended its pipes hold at most their capacity of its
// output; whatever a helper it left behind prints beyond this is not read.
constexpr std::size_t drain_limit = 4 * output_pipe_capacity;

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
        : pipes_{{std::move(stdout_read), "standard output"}, {std::move(stderr_read), "standard error"}},
          guard_report_(std::move(guard_report)),
          guard_(std::move(guard)),
          stop_requested_(std::move(stop_requested)) {}

    ~PosixEvents() override { guard_->reap(false); }

    bool stop_requested() const override { return stop_requested_->load(); }

    std::span<const ProcessEvent> next_events() override {
        return output_.next_events([this] { wait_for_more(); });
    }

private:
    using Stream = ProcessOutput::Stream;

    struct Pipe {
        Descriptor fd;
        const char* name;
    };

    void wait_for_more() {
        if (exit_code_) {
            drain_some();
            return;
        }
        pollfd watched[3];
        Stream watched_stream[2];
        nfds_t count = 0;
        for (Stream stream : {ProcessOutput::Stdout, ProcessOutput::Stderr}) {
            if (!pipes_[stream].fd || output_.held_back(stream)) continue;
            watched_stream[count] = stream;
            watched[count++] = {pipes_[stream].fd.get(), POLLIN, 0};
        }
        watched[count++] = {guard_report_.get(), POLLIN, 0};
        if (poll(watched, count, -1) < 0) {
            if (errno != EINTR) output_.error("failed to wait for the server (poll): " + os_error_text(errno), true);
            return;
        }
        for (nfds_t i = 0; i + 1 < count; ++i) {
            if (watched[i].revents) read_available(watched_stream[i]);
        }
        if (watched[count - 1].revents) process_ended();
    }

    // One read of at most a read chunk: lines are handed out between reads,
    // and each read goes into the stream's own buffer, which the lines handed
    // out point into. At end of file the unterminated rest becomes the last
    // line. True if there may be more to read at once.
    bool read_available(Stream stream) {
        Pipe& pipe = pipes_[stream];
        if (!pipe.fd) return false;
        if (output_.held_back(stream)) return true;
        const std::span<char> buffer = output_.buffer(stream);
        ssize_t n;
        do n = ::read(pipe.fd.get(), buffer.data(), buffer.size());
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            drained_ += exit_code_ ? static_cast<std::size_t>(n) : 0;
            output_.received(stream, static_cast<std::size_t>(n));
            return static_cast<std::size_t>(n) == buffer.size();
        }
        if (n < 0 && errno == EAGAIN) return false;
        if (n < 0) output_.error(std::string("failed to read the server's ") + pipe.name + ": " + os_error_text(errno));
        finish(stream);
        return false;
    }

    void finish(Stream stream) {
        output_.finished(stream);
        pipes_[stream].fd.reset();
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
            if (output_.nothing_queued()) drain_some();
            return;
        }
        if (n < 0) {
            output_.error("failed to wait for the server (read): " + os_error_text(errno), true);
            return;
        }
        guard_->reap(true);  // only the guard writes there, so it is ending
        output_.error("failed to wait for the server: its guard process ended without telling how the server ended",
                      true);
    }

    // Whatever the server started may hold its pipes open for much longer;
    // that must not hold back its end, so a pipe counts as drained once it is
    // empty for now (or drain_limit has been read since the end).
    void drain_some() {
        for (Stream stream : {ProcessOutput::Stdout, ProcessOutput::Stderr}) {
            // One held back is read once the other's long line has ended,
            // which this very loop brings about.
            if (!pipes_[stream].fd || output_.held_back(stream)) continue;
            if (drained_ >= drain_limit || !read_available(stream)) {
                if (pipes_[stream].fd) finish(stream);
            }
        }
        if (pipes_[0].fd || pipes_[1].fd) return;
        output_.terminated(*exit_code_);
    }

    Pipe pipes_[2];
    Descriptor guard_report_;  // the server's end, from the guard
    std::shared_ptr<GuardProcess> guard_;
    std::shared_ptr<std::atomic<bool>> stop_requested_;
    ProcessOutput output_;
    // Once the process has ended: its exit code (none after a signal), and
    // how much has been read from its pipes since.
    std::optional<std::optional<int>> exit_code_;
    std::size_t drained_ = 0;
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
