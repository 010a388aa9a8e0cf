// Whose socket listens on a loopback port: an answer there counts as our
// server's only when every socket that could have taken the connection is
// held by the server's own process tree, under our own user.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/process.hpp"

namespace {

using orvanta::shell::listener_in_process_tree;

// A TCP socket bound to `address` on a port the kernel picks, listening
// unless told otherwise. Async-signal-safe, so a forked child may call it.
int bind_socket(const char* address, bool listening, std::uint16_t& port) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family = AF_INET;
    if (std::strchr(address, ':')) {
        family = AF_INET6;
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &v6->sin6_addr);
        size = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        inet_pton(AF_INET, address, &v4->sin_addr);
        size = sizeof *v4;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0) return -1;
    if (listening && ::listen(fd, 4) != 0) return -1;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return -1;
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return fd;
}

struct Socket {
    int fd = -1;
    std::uint16_t port = 0;
    explicit Socket(const char* address, bool listening = true) { fd = bind_socket(address, listening, port); }
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// A process of ours that listens on 127.0.0.1: a child, or a grandchild
// whose parent stays in between; optionally under another user id. All of
// them end with the test.
struct ListeningDescendant {
    pid_t child = -1;
    std::uint16_t port = 0;

    explicit ListeningDescendant(bool grandchild, uid_t as_user = ::geteuid()) {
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
            std::uint16_t bound = 0;
            if (bind_socket("127.0.0.1", true, bound) < 0) ::_exit(1);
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
    IdleChild() {
        if (pid == 0) {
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
    const Socket bound_only("127.0.0.1", /*listening=*/false);
    ASSERT_GE(bound_only.fd, 0);
    EXPECT_FALSE(listener_in_process_tree(::getpid(), bound_only.port)) << "bound, not listening";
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
    // Our child listens on 127.0.0.1:port; this process also holds a wildcard
    // listener on the same port, outside the child's tree.
    const ListeningDescendant child(false);
    ASSERT_NE(child.port, 0);
    const int wildcard = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int only_v6 = 1;
    ::setsockopt(wildcard, IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(child.port);
    ASSERT_EQ(::bind(wildcard, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(wildcard, 4), 0);
    EXPECT_FALSE(listener_in_process_tree(child.child, child.port));
    EXPECT_TRUE(listener_in_process_tree(::getpid(), child.port));
    ::close(wildcard);
    EXPECT_TRUE(listener_in_process_tree(child.child, child.port));
}

TEST(ListenerOwner, AListenerOfAnotherUserNeverCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    const ListeningDescendant other(false, /*as_user=*/65534);
    ASSERT_NE(other.port, 0);
    EXPECT_FALSE(listener_in_process_tree(other.child, other.port));
    EXPECT_FALSE(listener_in_process_tree(::getpid(), other.port));
}

}  // namespace
