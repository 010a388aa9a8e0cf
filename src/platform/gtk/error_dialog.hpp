// The error dialog every failure shows the user: GTK's message dialog of the
// error kind, owned by no window, with a single OK button.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace orvanta::shell {

// A new dialog, not shown yet; the caller runs or shows it and destroys it.
GtkWidget* make_error_dialog(const std::string& title, const std::string& message);

// Shows the dialog before the desktop is open (the runtime's own dialogs
// need its loop) and waits until the user dismisses it. Without a display it
// shows nothing: standard error is then all there is.
void show_error_dialog_before_start(const std::string& title, const std::string& message);

}  // namespace orvanta::shell
