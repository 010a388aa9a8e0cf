// Owning a POSIX file descriptor: closed exactly once, when its owner lets go.
//
// Header-only and free of any toolkit, so the server's log file, the updater
// and the shell's process code (three libraries with no dependency on one
// another) share it; it sits under src/platform/ because it is what every
// POSIX backend builds on, and a Windows build has its own handle owner.
#pragma once

#include <unistd.h>

#include <utility>

namespace orvanta::platform {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Hands the descriptor over; this owner then holds none.
    int release() { return std::exchange(fd_, -1); }

    // Closes what is held (its error ignored) and takes `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

    // Closes now and says whether close() succeeded: for a file just written,
    // a failing close can be the first news that the data did not reach it.
    bool close() {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

}  // namespace orvanta::platform
