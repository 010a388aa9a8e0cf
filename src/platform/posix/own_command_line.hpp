// The command line this process was started with, as the kernel keeps it.
#pragma once

#include <string>
#include <vector>

namespace orvanta::shell {

// Each argument as it was given (not necessarily UTF-8), the program first;
// empty when /proc is not mounted. Read from /proc rather than kept from
// main(), so the facilities that need it (hand-over to a running instance,
// restart) need nothing passed down to them.
std::vector<std::string> own_command_line();

}  // namespace orvanta::shell
