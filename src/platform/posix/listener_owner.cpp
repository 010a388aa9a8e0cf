// Who listens on a loopback port, on Linux.
//
// Any local process, another user's included, can bind 127.0.0.1:<port>
// before our server does, and then answers whatever we send there. The
// kernel's socket tables (/proc/net/tcp, tcp6) tell the owner and inode of
// every listening socket; /proc/<pid>/fd tells which processes hold which
// socket inodes. Together they tell whether an answer can have come from
// anyone but the server we started.
#include <dirent.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace orvanta::shell {
namespace {

constexpr unsigned tcp_listen_state = 0x0A;

struct Listener {
    std::uint32_t uid;
    unsigned long inode;
};

// Parses one table's row: the local address (hex words as the kernel prints
// them, in memory order), port, state, uid and inode.
struct TableRow {
    unsigned char address[16];
    std::size_t address_size;
    unsigned port;
    unsigned state;
    std::uint32_t uid;
    unsigned long inode;
};

bool parse_row(const std::string& line, bool ipv6, TableRow& row) {
    char local[33] = {};
    unsigned port = 0, state = 0, uid = 0;
    unsigned long inode = 0;
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode"
    const int fields =
        std::sscanf(line.c_str(), " %*u: %32[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %u %*u %lu", local,
                    &port, &state, &uid, &inode);
    if (fields != 5) return false;
    const std::size_t words = ipv6 ? 4 : 1;
    if (std::strlen(local) != words * 8) return false;
    // Each 32-bit word is printed as the number the kernel holds in memory,
    // so writing it back into memory restores the address's bytes.
    for (std::size_t i = 0; i < words; ++i) {
        const std::string word(local + i * 8, 8);
        const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(word, nullptr, 16));
        std::memcpy(row.address + i * 4, &value, 4);
    }
    row.address_size = words * 4;
    row.port = port;
    row.state = state;
    row.uid = uid;
    row.inode = inode;
    return true;
}

// Whether a socket bound to this address takes connections made to
// 127.0.0.1. An IPv6 socket on "::" may or may not (IPV6_V6ONLY is not shown
// in the table): counting it as one that does errs on the safe side, as every
// such socket then has to be ours.
bool reaches_ipv4_loopback(const TableRow& row) {
    if (row.address_size == 4) {
        in_addr address;
        std::memcpy(&address, row.address, 4);
        const std::uint32_t host = ntohl(address.s_addr);
        return host == INADDR_LOOPBACK || host == INADDR_ANY;
    }
    in6_addr address;
    std::memcpy(&address, row.address, 16);
    if (IN6_IS_ADDR_UNSPECIFIED(&address)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
    std::uint32_t mapped;
    std::memcpy(&mapped, address.s6_addr + 12, 4);
    const std::uint32_t host = ntohl(mapped);
    return host == INADDR_LOOPBACK || host == INADDR_ANY;
}

// Every listening socket a connection to 127.0.0.1:port could reach.
std::vector<Listener> loopback_listeners(std::uint16_t port) {
    std::vector<Listener> found;
    for (const auto& [table, ipv6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            TableRow row{};
            if (!parse_row(line, ipv6, row)) continue;
            if (row.state != tcp_listen_state || row.port != port || !reaches_ipv4_loopback(row)) continue;
            found.push_back({row.uid, row.inode});
        }
    }
    return found;
}

// The parent of every process we can see, from /proc/<pid>/stat.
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

std::vector<int> process_tree(int root_pid) {
    const auto parents = parents_of_all();
    std::vector<int> tree;
    for (const auto& [pid, parent] : parents) {
        // A chain of parents ends at 0 (or at a process we cannot see); the
        // step bound only guards against a table read mid-change.
        int at = pid;
        for (int steps = 0; at > 0 && steps < 4096; ++steps) {
            if (at == root_pid) {
                tree.push_back(pid);
                break;
            }
            const auto up = parents.find(at);
            if (up == parents.end()) break;
            at = up->second;
        }
    }
    return tree;
}

// The socket inodes among the descriptors these processes hold.
std::set<unsigned long> sockets_held_by(const std::vector<int>& pids) {
    std::set<unsigned long> inodes;
    for (int pid : pids) {
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* listing = ::opendir(folder.c_str());
        if (!listing) continue;
        while (const dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] == '.') continue;
            char target[64];
            const ssize_t size = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (size <= 0) continue;
            target[size] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
        }
        ::closedir(listing);
    }
    return inodes;
}

}  // namespace

bool listener_in_process_tree(int root_pid, std::uint16_t port) {
    if (root_pid <= 0) return false;
    const auto listeners = loopback_listeners(port);
    if (listeners.empty()) return false;
    const std::uint32_t own_uid = ::geteuid();
    for (const auto& listener : listeners)
        if (listener.uid != own_uid) return false;
    const auto held = sockets_held_by(process_tree(root_pid));
    // Which of several sockets the kernel hands a connection to is its own
    // choice, so every one that could take it must be ours.
    for (const auto& listener : listeners)
        if (!held.contains(listener.inode)) return false;
    return true;
}

}  // namespace orvanta::shell
