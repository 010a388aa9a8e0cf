#include "platform/posix/own_command_line.hpp"

#include <fstream>
#include <iterator>

namespace orvanta::shell {

std::vector<std::string> own_command_line() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Arguments end in NUL each; an empty one is two NULs in a row.
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < raw.size();) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        arguments.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return arguments;
}

}  // namespace orvanta::shell
