// The application's error message dialog, made but not shown. UI thread only.
#pragma once

#include <string>

#include <gtk/gtk.h>

namespace orvanta::shell {

// A parentless dialog with the error icon, `title` (also its accessible
// name, which screen readers and tests find it by), `message` and one OK
// button. The caller shows it and destroys it.
GtkWidget* make_error_dialog(const std::string& title, const std::string& message);

}  // namespace orvanta::shell
