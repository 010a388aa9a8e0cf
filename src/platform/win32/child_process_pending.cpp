// Child processes on Windows are still to come (child_process_win32.cpp):
// until then the server is located as it will be, and starting it fails
// with a clear error, so the application reports it in its dialog and ends.
#include <string>

#include "platform/process.hpp"
#include "platform/system.hpp"

namespace orvanta::shell {

bool listener_in_process_tree(int, std::uint16_t) { return false; }

Result<Command> sidecar_command(std::string_view name) {
    auto own = platform::own_executable();
    if (!own) return Error{"cannot find the program's own file: " + own.error().message()};
    std::filesystem::path program = own->parent_path() / std::filesystem::path(std::u8string(name.begin(), name.end()));
    if (program.extension() != ".exe") program += ".exe";
    const std::u8string text = program.u8string();
    Command command;
    command.program.assign(text.begin(), text.end());
    return command;
}

Result<SpawnedProcess> spawn(const Command&) {
    return Error{"this build cannot start programs on Windows yet"};
}

}  // namespace orvanta::shell
