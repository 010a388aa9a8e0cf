// The notification-area icon of the Windows backend (Shell_NotifyIconW).
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace orvanta::shell::win32 {

// One icon in the notification area; destroying it takes the icon away.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
};

// Puts the icon of `spec` in the notification area, with its menu opening on
// the release of the left or right button over it after the spec's pointer
// handler has seen the release. UI thread only.
Result<std::unique_ptr<TrayIcon>> create_tray(const AppHandle& app, TrayIconSpec spec);

}  // namespace orvanta::shell::win32
