// Images, menus and tray icons that pages build.
#include "shell/gtk/bridge_gtk.hpp"

namespace orvanta::shell {

void provide_menu_operations(Bridge&, const AppHandle&, GtkWindows) {}

}  // namespace orvanta::shell
