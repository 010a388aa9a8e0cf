// Who listens on a loopback port, on Linux.
//
// Any local process, another user's included, can bind 127.0.0.1:<port>
// before our server does, and then answers whatever we send there. The
// kernel's socket diagnostics (NETLINK_SOCK_DIAG) tell, in one round trip,
// every listening socket of this network namespace with its owner, inode and
// whether an IPv6 one takes IPv4 connections too; /proc/<pid>/fd tells which
// processes hold which socket inodes. Together they tell whether an answer
// can have come from anyone but the server we started.
#include <dirent.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/descriptor.hpp"
#include "platform/process.hpp"

namespace orvanta::shell {
namespace {

struct Listener {
    std::uint32_t uid;
    std::uint64_t inode;
};

// Whether a listening socket bound to this address takes connections made
// to 127.0.0.1. An IPv6 socket takes IPv4 ones only without IPV6_V6ONLY,
// on "::" or on a mapped IPv4 address.
bool reaches_ipv4_loopback(const inet_diag_msg& socket, bool v6_only) {
    if (socket.idiag_family == AF_INET) {
        const std::uint32_t host = ntohl(socket.id.idiag_src[0]);
        return host == INADDR_LOOPBACK || host == INADDR_ANY;
    }
    if (v6_only) return false;
    in6_addr address;
    std::memcpy(&address, socket.id.idiag_src, sizeof address);
    if (IN6_IS_ADDR_UNSPECIFIED(&address)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
    const std::uint32_t host = ntohl(socket.id.idiag_src[3]);
    return host == INADDR_LOOPBACK || host == INADDR_ANY;
}

// The INET_DIAG_SKV6ONLY attribute the kernel adds to every listening IPv6
// socket. A kernel too old to send it gets the answer that makes the socket
// count (dual-stack, Linux's default).
bool v6_only(const nlmsghdr* message, const inet_diag_msg& socket) {
    if (socket.idiag_family != AF_INET6) return false;
    int left = static_cast<int>(message->nlmsg_len) - static_cast<int>(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof socket));
    for (auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(NLMSG_DATA(message)) +
                                                           NLMSG_ALIGN(sizeof socket));
         RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
            return *static_cast<const unsigned char*>(RTA_DATA(attribute)) != 0;
    }
    return false;
}

// Asks the kernel for every listening TCP socket of one family and keeps
// those a connection to 127.0.0.1:port could reach. False when the kernel
// does not answer in full: then nobody can be said to own the port.
bool add_loopback_listeners(int diagnostics, std::uint8_t family, std::uint16_t port, std::vector<Listener>& found) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = family;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = 1U << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diagnostics, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof query))
        return false;

    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t size = ::recv(diagnostics, buffer, sizeof buffer, 0);
        if (size < 0 && errno == EINTR) continue;
        if (size <= 0) return false;
        int left = static_cast<int>(size);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE) return true;
            if (message->nlmsg_type == NLMSG_ERROR) return false;
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto& socket = *static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            if (socket.idiag_state != TCP_LISTEN || ntohs(socket.id.idiag_sport) != port) continue;
            if (reaches_ipv4_loopback(socket, v6_only(message, socket)))
                found.push_back({socket.idiag_uid, socket.idiag_inode});
        }
    }
}

// Every listening socket, of this network namespace (the one the web view
// connects from), that a connection to 127.0.0.1:port could reach; nothing
// when the kernel would not tell.
std::optional<std::vector<Listener>> loopback_listeners(std::uint16_t port) {
    const platform::Descriptor diagnostics(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diagnostics) return std::nullopt;
    std::vector<Listener> found;
    for (const std::uint8_t family : {AF_INET, AF_INET6})
        if (!add_loopback_listeners(diagnostics.get(), family, port, found)) return std::nullopt;
    return found;
}

// The parent of every process we can see, from /proc/<pid>/stat (readable
// whoever the process belongs to, and whether it is dumpable or not).
std::map<int, int> parents_of_all() {
    std::map<int, int> parents;
    DIR* listing = ::opendir("/proc");
    if (!listing) return parents;
    while (const dirent* entry = ::readdir(listing)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The command name in parentheses may hold anything, ")" included.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2)
            parents[static_cast<int>(pid)] = parent;
    }
    ::closedir(listing);
    return parents;
}

struct Processes {
    std::vector<int> tree;    // root_pid and its descendants
    std::vector<int> others;  // everyone else we can see
};

Processes split_by_tree(int root_pid) {
    const auto parents = parents_of_all();
    Processes processes;
    for (const auto& [pid, parent] : parents) {
        // A chain of parents ends at 0 (or at a process we cannot see); the
        // step bound only guards against a table read mid-change.
        bool in_tree = false;
        int at = pid;
        for (int steps = 0; at > 0 && steps < 4096 && !in_tree; ++steps) {
            in_tree = at == root_pid;
            const auto up = parents.find(at);
            if (up == parents.end()) break;
            at = up->second;
        }
        (in_tree ? processes.tree : processes.others).push_back(pid);
    }
    return processes;
}

struct HeldSockets {
    std::set<std::uint64_t> inodes;
    // Some of the processes keep their descriptors from us: one that is not
    // dumpable (PR_SET_DUMPABLE 0, file capabilities, a changed identity)
    // shows its /proc/<pid>/fd only to a tracer with CAP_SYS_PTRACE.
    bool some_unreadable = false;
};

// The socket inodes among the descriptors these processes hold.
HeldSockets sockets_held_by(const std::vector<int>& pids) {
    HeldSockets held;
    for (int pid : pids) {
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* listing = ::opendir(folder.c_str());
        if (!listing) {
            held.some_unreadable |= errno == EACCES || errno == EPERM;
            continue;
        }
        while (const dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] == '.') continue;
            char target[64];
            const ssize_t size = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (size < 0 && (errno == EACCES || errno == EPERM)) {
                // Root lists the folder of any process, but without
                // CAP_SYS_PTRACE reads none of its links.
                held.some_unreadable = true;
                break;
            }
            if (size <= 0) continue;
            target[size] = '\0';
            unsigned long long inode = 0;
            if (std::sscanf(target, "socket:[%llu]", &inode) == 1) held.inodes.insert(inode);
        }
        ::closedir(listing);
    }
    return held;
}

}  // namespace

bool listener_in_process_tree(int root_pid, std::uint16_t port) {
    if (root_pid <= 0) return false;
    const auto listeners = loopback_listeners(port);
    if (!listeners || listeners->empty()) return false;
    // Another user's socket never counts, whatever else is known: the
    // kernel's own record of its owner decides.
    const std::uint32_t own_uid = ::geteuid();
    for (const auto& listener : *listeners)
        if (listener.uid != own_uid) return false;

    // Which of several sockets the kernel hands a connection to is its own
    // choice, so every one that could take it must be the server's.
    const auto processes = split_by_tree(root_pid);
    const auto tree = sockets_held_by(processes.tree);
    std::vector<std::uint64_t> unaccounted;
    for (const auto& listener : *listeners)
        if (!tree.inodes.contains(listener.inode)) unaccounted.push_back(listener.inode);
    if (unaccounted.empty()) return true;
    if (!tree.some_unreadable) return false;

    // A hardened server hides which sockets it holds. A socket of our own
    // user that no process we can read holds, outside the server's tree,
    // is then taken for one of its own: only our user's processes can hold
    // it, and of those only the ones that hide their descriptors could.
    const auto elsewhere = sockets_held_by(processes.others);
    for (const std::uint64_t inode : unaccounted)
        if (elsewhere.inodes.contains(inode)) return false;
    return true;
}

}  // namespace orvanta::shell
