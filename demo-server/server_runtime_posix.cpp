// The server's dealings with the operating system on Linux: standard
// streams, files, signals.
#include "server_runtime.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace orvanta::serve {

void init_process() {
    // Has to happen before anything is printed, since setvbuf is meant for a stream not yet used.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::signal(SIGPIPE, SIG_IGN);
}

// _exit skips stdio's own cleanup, so lines still buffered would be lost without these flushes.
void finish(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // The descriptor is non-blocking and the pipe is full: poll sleeps until there is
            // room, where retrying at once would spin.
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            return false;
        }
        // After a short write only the rest is sent: 4 of 10 bytes taken leaves 6 for the next
        // round.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_file_atomically(const std::string& path, std::string_view content) {
    // Next to the target, so the rename stays within one file system; the process id keeps two
    // servers from sharing a temporary file.
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, content);
    // close() stands first so that it runs even after a failed write; its own failure counts as
    // well, and then the old file stays in place.
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

bool append_line(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string line(text);
    line += '\n';
    bool ok = write_all(fd, line);
    return (::close(fd) == 0) && ok;
}

void stop_on_termination_signals(std::function<void(std::string_view)> on_stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked before the thread is created, which inherits the mask; sigwait needs the signals
    // blocked, or their default action would end the process first.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, on_stop = std::move(on_stop)] {
        int signal_number = 0;
        while (sigwait(&set, &signal_number) != 0) {}
        // Runs on this helper thread, beside the io_context thread, so the callback must not touch
        // state that belongs to the latter.
        if (on_stop) on_stop(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
        finish(0);
    }).detach();
}

void stop_at_stdin_eof(std::function<void()> on_eof) {
    std::thread([on_eof = std::move(on_eof)] {
        char discard[4096];
        for (;;) {
            ssize_t n = ::read(STDIN_FILENO, discard, sizeof discard);
            // Input is thrown away; only the end of the stream matters.
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                // Someone left the shared descriptor non-blocking; wait instead.
                pollfd p{STDIN_FILENO, POLLIN, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            // End of file, or no usable stdin at all: nobody can hold us open.
            break;
        }
        if (on_eof) on_eof();
        finish(0);
    }).detach();
}

boost::system::error_code set_gateway_options(tcp::acceptor& acceptor) {
    // Lets a restarted server bind while the last one's connections linger
    // in TIME_WAIT; Linux still refuses a port someone listens on.
    boost::system::error_code error;
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    return error;
}

long process_id() { return static_cast<long>(::getpid()); }

}  // namespace orvanta::serve
