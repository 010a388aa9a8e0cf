// reference_reader: the least a program does to keep a server's output in a
// file, as the yardstick for the application's log throughput
// (bench/log_throughput.py).
//
//   reference_reader OUTPUT PROGRAM
//
// Starts PROGRAM with its standard output on a pipe (standard input on a pipe
// we keep open, as the application does, so the server runs on; standard
// error discarded), and copies every line it prints into OUTPUT, opened for
// appending, with one write(2) per line: no decoding, no tags, no buffering.
// Ends when the pipe does.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("reference_reader: write");
            _exit(1);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: reference_reader OUTPUT PROGRAM\n");
        return 2;
    }
    const int out = ::open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    int output[2], input[2];
    if (out < 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) {
        std::perror("reference_reader");
        return 1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("reference_reader: fork");
        return 1;
    }
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (::dup2(input[0], 0) < 0 || ::dup2(output[1], 1) < 0 || ::dup2(null, 2) < 0) _exit(127);
        char* program[] = {argv[2], nullptr};
        ::execv(argv[2], program);
        _exit(127);
    }
    ::close(output[1]);
    ::close(input[0]);

    std::vector<char> buffer(64 * 1024);
    std::string rest;  // an unterminated line, carried into the next read
    for (;;) {
        const ssize_t n = ::read(output[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const char* at = buffer.data();
        const char* end = at + n;
        while (at < end) {
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            if (newline == nullptr) {
                rest.append(at, end);
                break;
            }
            const std::size_t length = static_cast<std::size_t>(newline + 1 - at);
            if (rest.empty()) {
                write_all(out, at, length);
            } else {
                rest.append(at, length);
                write_all(out, rest.data(), rest.size());
                rest.clear();
            }
            at = newline + 1;
        }
    }
    if (!rest.empty()) write_all(out, rest.data(), rest.size());
    return 0;
}
