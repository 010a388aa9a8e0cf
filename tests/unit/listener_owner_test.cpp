// Whose socket listens on a loopback port: an answer there counts as our
// server's only when every socket that could have taken the connection is
// held by the server's own process tree, under our own user.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/process.hpp"

namespace {

using orvanta::shell::listener_in_process_tree;

struct SocketOptions {
    bool listening = true;
    bool v6_only = false;     // else an IPv6 socket takes IPv4 connections too
    bool share_port = false;  // SO_REUSEPORT: several of our sockets on one address
};

// A TCP socket bound to `address` on `port`, or on one the kernel picks when
// it is 0 (then `port` says which). Async-signal-safe, so a forked child may
// call it.
int bind_socket(const char* address, std::uint16_t& port, SocketOptions options = {}) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family = AF_INET;
    if (std::strchr(address, ':')) {
        family = AF_INET6;
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &v6->sin6_addr);
        size = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        inet_pton(AF_INET, address, &v4->sin_addr);
        size = sizeof *v4;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int only_v6 = options.v6_only ? 1 : 0, share = options.share_port ? 1 : 0;
    if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6) != 0) return -1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &share, sizeof share) != 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0) return -1;
    if (options.listening && ::listen(fd, 4) != 0) return -1;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return -1;
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return fd;
}

struct Socket {
    int fd = -1;
    std::uint16_t port = 0;
    explicit Socket(const char* address, SocketOptions options = {}, std::uint16_t on_port = 0) : port(on_port) {
        fd = bind_socket(address, port, options);
    }
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// Makes the calling process keep its /proc/<pid>/fd from everyone without
// CAP_SYS_PTRACE, as a hardened server does.
void hide_descriptors() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

// A process of ours that listens on 127.0.0.1: a child, or a grandchild
// whose parent stays in between; optionally under another user id, or
// hiding its descriptors. All of them end with the test.
struct ListeningDescendant {
    pid_t child = -1;
    std::uint16_t port = 0;

    explicit ListeningDescendant(bool grandchild, uid_t as_user = ::geteuid(), bool hidden = false) {
        int report[2];
        if (::pipe(report) != 0) return;
        child = ::fork();
        if (child == 0) {
            ::setpgid(0, 0);
            if (grandchild && ::fork() != 0) {
                ::pause();
                ::_exit(0);
            }
            if (as_user != ::geteuid() && (::setgid(as_user) != 0 || ::setuid(as_user) != 0)) ::_exit(1);
            if (hidden) hide_descriptors();
            std::uint16_t bound = 0;
            if (bind_socket("127.0.0.1", bound, {.share_port = true}) < 0) ::_exit(1);
            (void)!::write(report[1], &bound, sizeof bound);
            ::pause();
            ::_exit(0);
        }
        ::setpgid(child, child);
        ::close(report[1]);
        if (::read(report[0], &port, sizeof port) != sizeof port) port = 0;
        ::close(report[0]);
    }
    ~ListeningDescendant() {
        if (child <= 0) return;
        ::kill(-child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
};

// A child of ours that listens on nothing.
struct IdleChild {
    pid_t pid = ::fork();
    explicit IdleChild(bool hidden = false) {
        if (pid == 0) {
            if (hidden) hide_descriptors();
            ::pause();
            ::_exit(0);
        }
    }
    ~IdleChild() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

TEST(ListenerOwner, AListenerOfTheRootProcessCountsOnEveryAddressThatTakesLoopbackConnections) {
    for (const char* address : {"127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1"}) {
        const Socket listener(address);
        ASSERT_GE(listener.fd, 0) << address;
        EXPECT_TRUE(listener_in_process_tree(::getpid(), listener.port)) << address;
    }
}

TEST(ListenerOwner, SocketsThatCannotAnswerAConnectionTo127001DoNotCount) {
    for (const char* address : {"127.0.0.2", "::1"}) {
        const Socket listener(address);
        ASSERT_GE(listener.fd, 0) << address;
        EXPECT_FALSE(listener_in_process_tree(::getpid(), listener.port)) << address;
    }
    const Socket bound_only("127.0.0.1", {.listening = false});
    ASSERT_GE(bound_only.fd, 0);
    EXPECT_FALSE(listener_in_process_tree(::getpid(), bound_only.port)) << "bound, not listening";
    const Socket v6_only("::", {.v6_only = true});
    ASSERT_GE(v6_only.fd, 0);
    EXPECT_FALSE(listener_in_process_tree(::getpid(), v6_only.port)) << ":: with IPV6_V6ONLY";
}

TEST(ListenerOwner, AListeningDescendantCountsForEveryAncestor) {
    for (const bool grandchild : {false, true}) {
        const ListeningDescendant descendant(grandchild);
        ASSERT_NE(descendant.port, 0);
        EXPECT_TRUE(listener_in_process_tree(descendant.child, descendant.port)) << grandchild;
        EXPECT_TRUE(listener_in_process_tree(::getpid(), descendant.port)) << grandchild;
    }
}

TEST(ListenerOwner, AListenerOutsideTheTreeDoesNotCount) {
    // The child first, so it does not inherit the socket: the listener is
    // held by this process alone, the child's parent, not its descendant.
    const IdleChild unrelated;
    const Socket ours("127.0.0.1");
    ASSERT_GE(ours.fd, 0);
    EXPECT_FALSE(listener_in_process_tree(unrelated.pid, ours.port));
    EXPECT_FALSE(listener_in_process_tree(0, ours.port));
}

TEST(ListenerOwner, EverySocketThatCouldTakeTheConnectionMustBeOurs) {
    // Our child listens on 127.0.0.1:port; this process holds a second
    // socket on the same port, outside the child's tree.
    const ListeningDescendant child(false);
    ASSERT_NE(child.port, 0);
    {
        const Socket shared("127.0.0.1", {.share_port = true}, child.port);
        ASSERT_GE(shared.fd, 0) << std::strerror(errno);
        EXPECT_FALSE(listener_in_process_tree(child.child, child.port));
        EXPECT_TRUE(listener_in_process_tree(::getpid(), child.port));
    }
    EXPECT_TRUE(listener_in_process_tree(child.child, child.port));
    // One that takes IPv6 connections only is no competitor for 127.0.0.1.
    const Socket v6_only("::", {.v6_only = true}, child.port);
    ASSERT_GE(v6_only.fd, 0) << std::strerror(errno);
    EXPECT_TRUE(listener_in_process_tree(child.child, child.port));
}

// Whether the check finds the listener on `port` in root_pid's tree when run
// by a process without CAP_SYS_PTRACE: to it, as to any user but root, a
// process that is not dumpable hides its descriptors.
bool check_without_tracing(int hidden_pid, int root_pid, std::uint16_t port) {
    const pid_t checker = ::fork();
    if (checker == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct capabilities[2]{};
        if (::syscall(SYS_capget, &header, capabilities) != 0) ::_exit(2);
        capabilities[0].effective &= ~(1U << CAP_SYS_PTRACE);
        if (::syscall(SYS_capset, &header, capabilities) != 0) ::_exit(2);
        const std::string hidden_stdin = "/proc/" + std::to_string(hidden_pid) + "/fd/0";
        char target[64];
        if (::readlink(hidden_stdin.c_str(), target, sizeof target) >= 0) ::_exit(3);
        ::_exit(listener_in_process_tree(root_pid, port) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(checker, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "the checker could not drop CAP_SYS_PTRACE, or "
                                                                  "read the hidden process's descriptors";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ListenerOwner, AServerThatHidesItsDescriptorsStillOwnsItsListener) {
    const ListeningDescendant hidden(false, ::geteuid(), /*hidden=*/true);
    ASSERT_NE(hidden.port, 0);
    EXPECT_TRUE(check_without_tracing(hidden.child, hidden.child, hidden.port));
    EXPECT_TRUE(check_without_tracing(hidden.child, ::getpid(), hidden.port));
    // But a hidden tree does not claim a socket that a process outside it
    // visibly holds: here the listener is this process's.
    const IdleChild hidden_idle(/*hidden=*/true);
    const Socket ours("127.0.0.1");
    ASSERT_GE(ours.fd, 0);
    EXPECT_FALSE(check_without_tracing(hidden_idle.pid, hidden_idle.pid, ours.port));
}

TEST(ListenerOwner, AListenerOfAnotherUserNeverCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    const ListeningDescendant other(false, /*as_user=*/65534);
    ASSERT_NE(other.port, 0);
    EXPECT_FALSE(listener_in_process_tree(other.child, other.port));
    EXPECT_FALSE(listener_in_process_tree(::getpid(), other.port));
    const ListeningDescendant hidden_other(false, /*as_user=*/65534, /*hidden=*/true);
    ASSERT_NE(hidden_other.port, 0);
    EXPECT_FALSE(check_without_tracing(hidden_other.child, hidden_other.child, hidden_other.port));
}

}  // namespace
