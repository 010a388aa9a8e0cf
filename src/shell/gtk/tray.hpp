#pragma once

#include "shell/shell.hpp"

namespace orvanta::shell {

// Puts the icon up; it stays until the process ends.
Result<> create_tray(const AppHandle& app, TrayIconSpec spec);

}  // namespace orvanta::shell
