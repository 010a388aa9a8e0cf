// Which process holds a loopback listener, on Linux.
#include "shell/shell.hpp"

namespace orvanta::shell {

// Claims no listener for now: nothing is taken for the server's own until
// the check of /proc can show it.
bool listener_in_process_tree(int, std::uint16_t) { return false; }

}  // namespace orvanta::shell
