// The fixture's dealings with the system on Linux.
#include "fixture_os.hpp"

#include "server_runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Reads the process's surroundings and acts out process-level behaviour with fork, signals and
// prctl. A forked helper stays inside the function that made it until _exit or exec, so it never
// runs on into main's start-up. serve_from_child is the exception: there the child returns to main
// and the parent stays behind. main starts the other helpers before it blocks SIGTERM, because a
// forked child inherits the signal mask.
extern char** environ;

namespace orvanta::fixture {

// A waiting parent sees only the low eight bits of an exit code, so 256 would arrive as 0. Config
// refuses values above this.
const long long highest_exit_code = 255;

// Nothing to do: helpers here are forks that already know their work, not fresh copies that must
// look up a role.
void take_role() {}

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // The first "=" splits, so "A=b=c" gives A the value "b=c".
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    return variables;
}

std::string current_folder() {
    std::error_code error;
    // With an error_code, a failure gives an empty string instead of an exception.
    return std::filesystem::current_path(error).string();
}

std::string read_file(const std::string& path) {
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + path);
    char buffer[1 << 16];
    // read() may return less than asked, so only 0 means the end; an interrupted call is tried
    // again.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read " + path);
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// Our open descriptors, without the one that lists them.
std::optional<std::vector<int>> open_descriptors() {
    std::vector<int> fds;
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) fail("cannot list /proc/self/fd");
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const int fd = std::atoi(std::string(name).c_str());
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(listing);
    // readdir() promises no order, so sorting keeps the list stable for comparison.
    std::sort(fds.begin(), fds.end());
    return fds;
}

void start_grandchild(const std::optional<std::string>& pid_file) {
    std::signal(SIGCHLD, SIG_IGN);  // nobody waits for it
    pid_t child = ::fork();
    if (child < 0) fail("fork failed");
    if (child > 0) return;
    // Same process group, same stdout/stderr: exactly what a server's helper
    // process would look like to the app.
    if (pid_file) serve::write_file_atomically(*pid_file, std::to_string(serve::process_id()) + "\n");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
    ::_exit(0);
}

void run_command(const std::string& command) {
    const pid_t child = ::fork();
    if (child < 0) fail("fork failed");
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A shell killed by a signal counts as a failure too, as does the 127 from a failed exec.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("FIXTURE_RUN failed: " + command);
}

void start_breakaway(const std::string&) {
    fail("FIXTURE_BREAKAWAY has no meaning on Linux: nothing a process starts leaves its tree there");
}

namespace {

[[noreturn]] void live_as_descendant(const char* kind, const std::string& pid_file, long long life_ms) {
    // Ignored before the pid is logged, so whoever reads that line knows the signals no longer end
    // this process.
    for (int signal_number : {SIGHUP, SIGINT, SIGTERM}) std::signal(signal_number, SIG_IGN);
    serve::append_line(pid_file, std::string(kind) + " " + std::to_string(serve::process_id()));
    std::this_thread::sleep_for(std::chrono::milliseconds(life_ms));
    ::_exit(0);
}

}  // namespace

void start_descendants(const std::string& pid_file, long long life_ms) {
    const pid_t detached = ::fork();
    if (detached < 0) fail("fork failed");
    if (detached == 0) {
        ::setsid();
        live_as_descendant("setsid", pid_file, life_ms);
    }
    const pid_t middle = ::fork();
    if (middle < 0) fail("fork failed");
    if (middle == 0) {
        ::setsid();
        const pid_t daemon = ::fork();
        // The middle process leads the new session; the daemon does not, so it cannot gain a
        // controlling terminal by opening one. The middle's exit also lets the waitpid below
        // return.
        if (daemon != 0) ::_exit(daemon < 0 ? 1 : 0);
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        live_as_descendant("daemon", pid_file, life_ms);
    }
    ::waitpid(middle, nullptr, 0);
}

// FIXTURE_LISTEN_IN_CHILD: the child goes on to listen and serve; this
// process stays its parent until it ends.
void serve_from_child() {
    const pid_t child = ::fork();
    if (child < 0) fail("fork failed");
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        return;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) fail("cannot wait for the serving child");
    }
    // Never returns to main, so only the child goes on to listen. A child that exits 2 makes this
    // process end with 2; one killed by a signal gives 1.
    serve::finish(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

void stop_being_dumpable() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail("cannot stop being dumpable");
}

void raise_signal(int number) {
    // A crash test must not leave core files behind in the test's tree.
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::signal(number, SIG_DFL);
    // SIGTERM/SIGINT are blocked for the signal thread's sake; raise()
    // targets this thread, so unblocking here lets the default act.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // Returns if the default action is to ignore the signal, as for SIGCHLD; meet_fate then goes
    // on to the exit code.
    std::raise(number);
}

void close_stdout() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // dup2 swaps the descriptor in one step, so 1 is never free for another open() to take. The
    // reader of a pipe sees its end once no other process, such as a grandchild, holds it.
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) fail("cannot close standard output");
    ::close(null);
}

}  // namespace orvanta::fixture
