// The step that installs a Windows update once Orvanta has exited: a copy of
// the program, started with this flag by the update facility (see
// updater/archive_install.hpp), which waits for the program to end, runs the
// verified setup silently into the installation's folder and starts the
// program installed there.
#pragma once

#include <optional>
#include <string_view>

namespace orvanta::platform::win32 {

inline constexpr std::wstring_view finish_update_flag = L"--finish-update";

// The step itself: the arguments as CommandLineToArgvW gives them
// (program, flag, the inherited handle of the program to wait for, the setup,
// the installation folder). Returns the process's exit code.
int finish_update(int count, wchar_t** arguments);

// When this process was started as that step: runs it and gives its exit
// code. Otherwise nothing, and the program starts as usual; one that such a
// step started removes the step's folder once the step has ended.
std::optional<int> run_update_step_if_asked();

}  // namespace orvanta::platform::win32
