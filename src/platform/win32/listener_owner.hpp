// Who listens on a loopback port, on Windows: shared by the free function
// process.hpp declares and the spawned server's own check.
#pragma once

#include <winsock2.h>

#include "platform/win32/text.hpp"

#include <cstdint>
#include <functional>

namespace orvanta::platform::win32 {

// True when a TCP socket listens where a connection to 127.0.0.1:port lands
// and every such socket is held by a process of our own user for which
// `belongs` (given a handle that may query it) is true.
bool every_loopback_listener(std::uint16_t port, const std::function<bool(HANDLE owner)>& belongs);

// Whether the system names the process that owns a listening socket. Windows
// does; Wine does not, and then every listener counts as the server's.
bool listener_owners_named();

}  // namespace orvanta::platform::win32
