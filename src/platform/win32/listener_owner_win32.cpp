// Who listens on a loopback port, on Windows.
//
// Any local process, another user's included, can bind 127.0.0.1:<port>
// before our server does, and then answers whatever we send there. The TCP
// tables (GetExtendedTcpTable, IPv4 and IPv6) name the process that owns each
// listening socket; its token names its user; the toolhelp snapshot gives each
// process's parent. Together they tell whether an answer can have come from
// anyone but the server we started.
//
// Wine (8.0 here) lists the listening sockets but names no owner: every row
// says process 0. Windows itself always names the owner (the kernel's own
// listeners, http.sys among them, as process 4), so a system that names none
// is found out once, by asking about a socket of our own; there, and only
// there, a listener with no named owner is taken as the server's, or nothing
// would ever count. Every Wine process also runs as the one user Wine runs
// as. So under Wine this check cannot refuse anyone; only real Windows can
// show another process's or another user's listener refused.
#include "platform/win32/listener_owner.hpp"

#include "platform/process.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace orvanta::platform::win32 {
namespace {

// The whole table of one address family, or nothing.
std::vector<unsigned char> listener_table(ULONG family) {
    std::vector<unsigned char> table;
    DWORD size = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD result =
            ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (result == NO_ERROR) return table;
        if (result != ERROR_INSUFFICIENT_BUFFER) return {};
        table.resize(size);  // the table grew meanwhile: ask again
    }
    return {};
}

// The processes whose sockets listen where 127.0.0.1:port lands: 127.0.0.1
// or 0.0.0.0, and :: or ::ffff:127.0.0.1 (a dual-stack socket takes IPv4 too).
// False when a table cannot be read.
bool loopback_listeners(std::uint16_t port, std::vector<DWORD>& owners) {
    const auto ipv4 = listener_table(AF_INET);
    const auto ipv6 = listener_table(AF_INET6);
    if (ipv4.empty()) return false;  // no IPv6 table: no IPv6 stack
    const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(ipv4.data());
    for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
        const auto& row = table4->table[i];
        const auto address = ::ntohl(row.dwLocalAddr);
        if (::ntohs(static_cast<u_short>(row.dwLocalPort)) != port || row.dwState != MIB_TCP_STATE_LISTEN) continue;
        if (address == INADDR_LOOPBACK || address == INADDR_ANY) owners.push_back(row.dwOwningPid);
    }
    static constexpr unsigned char any[16] = {};
    static constexpr unsigned char mapped_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    if (ipv6.empty()) return true;
    const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(ipv6.data());
    for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
        const auto& row = table6->table[i];
        if (::ntohs(static_cast<u_short>(row.dwLocalPort)) != port || row.dwState != MIB_TCP_STATE_LISTEN) continue;
        if (!std::memcmp(row.ucLocalAddr, any, 16) || !std::memcmp(row.ucLocalAddr, mapped_loopback, 16))
            owners.push_back(row.dwOwningPid);
    }
    return true;
}

// The user a process runs as, as its SID's bytes.
std::vector<unsigned char> user_of(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    const OwnedHandle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!::IsValidSid(sid)) return {};
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return {bytes, bytes + ::GetLengthSid(sid)};
}

std::uint64_t creation_time(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Whether the tables name the process that owns our own listening socket.
bool owners_named() {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return true;
    bool named = true;
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (probe != INVALID_SOCKET && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(probe, 1) == 0 && ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        std::vector<DWORD> owners;
        if (loopback_listeners(::ntohs(address.sin_port), owners) && !owners.empty())
            named = owners.front() == ::GetCurrentProcessId();
    }
    if (probe != INVALID_SOCKET) ::closesocket(probe);
    ::WSACleanup();
    return named;
}

}  // namespace

bool listener_owners_named() {
    static const bool named = owners_named();
    return named;
}

bool every_loopback_listener(std::uint16_t port, const std::function<bool(HANDLE owner)>& belongs) {
    std::vector<DWORD> owners;
    if (!loopback_listeners(port, owners) || owners.empty()) return false;
    const auto our_user = user_of(::GetCurrentProcess());
    if (our_user.empty()) return false;
    for (const DWORD pid : owners) {
        if (pid == 0 && !listener_owners_named()) continue;  // Wine: see above
        // The system's idle and kernel processes: nobody we started.
        if (pid == 0 || pid == 4) return false;
        const OwnedHandle owner(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!owner || user_of(owner.get()) != our_user || !belongs(owner.get())) return false;
    }
    return true;
}

}  // namespace orvanta::platform::win32

namespace orvanta::shell {

bool listener_in_process_tree(int root_pid, std::uint16_t port) {
    if (root_pid <= 0) return false;
    // Each process's parent as the snapshot saw it. A parent id outlives its
    // process and may be reused by another one, so a link counts only when
    // the parent was created before its child.
    std::map<DWORD, DWORD> parents;
    const platform::win32::OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        parents[entry.th32ProcessID] = entry.th32ParentProcessID;
    const DWORD root = static_cast<DWORD>(root_pid);
    return platform::win32::every_loopback_listener(port, [&](HANDLE owner) {
        DWORD pid = ::GetProcessId(owner);
        std::uint64_t created = platform::win32::creation_time(owner);
        // Bounded: a chain of reused ids could otherwise loop.
        for (int depth = 0; depth < 256; ++depth) {
            if (pid == root) return true;
            const auto parent = parents.find(pid);
            if (parent == parents.end() || parent->second == pid) return false;
            const platform::win32::OwnedHandle process(
                ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent->second));
            if (!process) return false;
            const std::uint64_t parent_created = platform::win32::creation_time(process.get());
            if (parent_created == 0 || parent_created > created) return false;
            pid = parent->second;
            created = parent_created;
        }
        return false;
    });
}

}  // namespace orvanta::shell
