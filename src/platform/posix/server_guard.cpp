// The guard between the application and the server, on Linux.
//
// Nothing the server starts may outlive the application, however it detaches
// (setsid, a double fork) and however the application ends (Quit, a failure
// dialog, a crash, SIGKILL). And nothing else may ever be hit by that stop: a
// pid or process group id, once its process has been reaped, can belong to an
// unrelated program a moment later.
//
// So the application forks this guard, and the guard forks and execs the
// server. The guard is a child subreaper (PR_SET_CHILD_SUBREAPER): whatever
// the server starts stays its descendant, and anything orphaned below it is
// reparented to it rather than to init. It only ever signals its own
// unreaped children, which no other process can reap, so none of those pids
// can have been reused; it checks each with waitid(WNOWAIT) before the kill,
// whatever list the pid came from. It keeps the server itself unreaped
// (learning its status with WNOWAIT) until the final kill, and reaps other
// orphans as they end, after which they are never signalled.
//
// A cgroup of our own would also hold the tree, but an unprivileged desktop
// program may create one only where systemd has delegated a subtree to it,
// which a plain desktop session does not do; a subreaper needs nothing.
//
// The guard's life is tied to the application by a pipe: the application
// holds the only write end, so end of file comes when it drops the handle or
// dies, however it dies. Then the guard SIGKILLs every child it has, reaps,
// and repeats until none is left (each round, the children of those just
// killed have become its own), and exits. SIGTERM, SIGINT or SIGHUP sent to
// the guard itself mean the same. Only SIGKILL of the guard defeats it: the
// server then dies of PR_SET_PDEATHSIG, and what it started goes to init.
//
// It runs in a fork of the multi-threaded application, so it uses only raw,
// async-signal-safe system calls: no allocation, no stdio, no opendir.
#include "platform/posix/server_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace orvanta::shell {

namespace {

// Where the guard keeps its descriptors. The server inherits 0 to 3 as they
// are (3 closes when its exec succeeds) and nothing above.
constexpr int status_fd = 3;
constexpr int life_fd = 4;
constexpr int report_fd = 5;
constexpr int first_private_fd = 4;

void write_whole(int fd, const void* record, std::size_t size) {
    while (write(fd, record, size) < 0 && errno == EINTR) {}
}

[[noreturn]] void fail_start(StartFailure::Stage stage, int error) {
    const StartFailure failure{stage, error};
    write_whole(status_fd, &failure, sizeof failure);
    _exit(127);
}

[[noreturn]] void become_server(pid_t guard, char* const argv[], char* const envp[]) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != guard) _exit(127);  // the guard died before the line above
    // A group of its own: a server that signals its own group (kill(0, ...))
    // must not stop the guard.
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    syscall(SYS_close_range, static_cast<unsigned>(first_private_fd), ~0U, 0U);
    execve(argv[0], argv, envp);
    fail_start(StartFailure::Exec, errno);
}

// True if `pid` is a child of ours that we have not reaped: the only kind of
// process the guard may signal, as no other process can free its pid.
bool is_unreaped_child(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Calls visit(pid) for each decimal number in what fd holds.
template <class Visit>
void for_each_number(int fd, Visit&& visit) {
    char buffer[512];
    long number = -1;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n; ++at) {
            const char c = buffer[at];
            if (c >= '0' && c <= '9') {
                number = (number < 0 ? 0 : number * 10) + (c - '0');
            } else if (number >= 0) {
                visit(static_cast<pid_t>(number));
                number = -1;
            }
        }
    }
    if (number >= 0) visit(static_cast<pid_t>(number));
}

// Calls visit(pid) for every process in /proc: where the kernel does not
// list a thread's children, the caller tells its own from the rest with
// waitid, which is exact where a parent pid read from /proc/<pid>/stat
// could be stale.
template <class Visit>
void for_each_process(Visit&& visit) {
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return;
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t n = getdents64(proc, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            long number = 0;
            const char* c = entry->d_name;
            for (; *c >= '0' && *c <= '9'; ++c) number = number * 10 + (*c - '0');
            if (*c == '\0' && c != entry->d_name) visit(static_cast<pid_t>(number));
            at += entry->d_reclen;
        }
    }
    close(proc);
}

// Calls visit(pid) for each current child of the guard, and may call it for
// other processes too (visit checks).
template <class Visit>
void for_each_child(Visit&& visit) {
    // The kernel lists the children of each thread, zombies included, in
    // /proc/self/task/<tid>/children; the guard has one thread, whose id is
    // its pid.
    char path[64] = "/proc/self/task/";
    char* end = path + 16;
    char digits[16];
    int count = 0;
    for (pid_t pid = getpid(); pid > 0; pid /= 10) digits[count++] = static_cast<char>('0' + pid % 10);
    while (count > 0) *end++ = digits[--count];
    for (const char* rest = "/children"; *rest;) *end++ = *rest++;
    *end = '\0';
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        for_each_process(visit);
        return;
    }
    for_each_number(fd, visit);
    close(fd);
}

class Guard {
public:
    Guard(pid_t server, int signals) : server_(server), signals_(signals) {}

    // Reports the server's end and reaps other orphans as they end, until
    // told to stop; then ends everything.
    [[noreturn]] void run() {
        for (;;) {
            pollfd watched[2] = {{life_fd, POLLIN, 0}, {signals_, POLLIN, 0}};
            if (poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (watched[1].revents && take_signals()) break;
            if (watched[0].revents && life_ended()) break;
        }
        end_everything();
        _exit(0);
    }

private:
    // True when one of them asks the guard to stop.
    bool take_signals() {
        signalfd_siginfo received[8];
        bool child_ended = false, stop = false;
        for (;;) {
            const ssize_t n = read(signals_, received, sizeof received);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof received[0]; ++i)
                (received[i].ssi_signo == SIGCHLD ? child_ended : stop) = true;
        }
        if (child_ended) collect_ended_children();
        return stop;
    }

    static bool life_ended() {
        char byte;
        const ssize_t n = read(life_fd, &byte, 1);
        return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
    }

    void collect_ended_children() {
        if (!server_reported_) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(server_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == server_)
                report_end(info);
        }
        for_each_child([this](pid_t child) {
            if (child == server_) return;
            siginfo_t info{};
            waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG);
        });
    }

    void end_everything() {
        for (;;) {
            for_each_child([](pid_t child) {
                if (is_unreaped_child(child)) kill(child, SIGKILL);
            });
            if (!server_reaped_) kill(server_, SIGKILL);  // ours even if no list could be read
            siginfo_t info{};
            if (waitid(P_ALL, 0, &info, WEXITED) != 0) {
                if (errno == EINTR) continue;
                return;  // no child left
            }
            reaped(info);
            for (;;) {
                info = {};
                if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) break;
                reaped(info);
            }
        }
    }

    void reaped(const siginfo_t& info) {
        if (info.si_pid != server_) return;
        server_reaped_ = true;
        if (!server_reported_) report_end(info);
    }

    void report_end(const siginfo_t& info) {
        const GuardReport report{info.si_code == CLD_EXITED ? GuardReport::Exited : GuardReport::Killed,
                                 info.si_status};
        write_whole(report_fd, &report, sizeof report);
        server_reported_ = true;
    }

    const pid_t server_;
    const int signals_;
    bool server_reported_ = false;
    bool server_reaped_ = false;
};

}  // namespace

[[noreturn]] void become_server_guard(const GuardDescriptors& descriptors, char* const argv[], char* const envp[]) {
    // The sources are all at 10 or above, so no dup2 lands on one still to be moved.
    if (dup2(descriptors.server_stdin, 0) < 0 || dup2(descriptors.server_stdout, 1) < 0 ||
        dup2(descriptors.server_stderr, 2) < 0 || dup2(descriptors.status, status_fd) < 0 ||
        dup2(descriptors.life, life_fd) < 0 || dup2(descriptors.report, report_fd) < 0)
        _exit(127);
    fcntl(status_fd, F_SETFD, FD_CLOEXEC);                                    // closes when the server's exec succeeds
    syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0U, 0U);  // the write end of life too
    setsid();  // out of the application's session: a Ctrl-C aimed at it leaves the guard to its job

    for (int signal_number = 1; signal_number < NSIG; ++signal_number) signal(signal_number, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);  // a report to an application that has gone just fails
    sigset_t handled;
    sigemptyset(&handled);
    for (int signal_number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, signal_number);
    sigprocmask(SIG_SETMASK, &handled, nullptr);
    prctl(PR_SET_NAME, "orvanta-guard");
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail_start(StartFailure::Supervise, errno);
    const int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) fail_start(StartFailure::Supervise, errno);

    const pid_t guard = getpid();
    const pid_t server = _Fork();  // fork() would run the application's fork handlers
    if (server < 0) fail_start(StartFailure::Fork, errno);
    if (server == 0) become_server(guard, argv, envp);

    const GuardReport started{GuardReport::Started, server};
    write_whole(report_fd, &started, sizeof started);
    for (int fd = 0; fd <= status_fd; ++fd) close(fd);  // the server's ends are the server's alone
    Guard(server, signals).run();
}

}  // namespace orvanta::shell
