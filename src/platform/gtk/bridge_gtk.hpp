// The page bridge on GTK: labels of the windows and web views that call, and
// the facilities whose operations need GTK. UI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge/bridge.hpp"
#include "shell/shell.hpp"

namespace orvanta::shell {

// The application's windows as the bridge's GTK operations see them.
struct GtkWindows {
    std::function<GtkWidget*(const std::string& label)> find;  // nullptr when there is none
    std::function<std::vector<GtkWidget*>()> all;              // in label order
};

// Labels and parts of a window made by the runtime.
std::string window_label(GtkWidget* window);
std::string web_view_label(WebKitWebView* web_view);
WebKitWebView* web_view_of(GtkWidget* window);
// The vertical box that holds the window's menu bar slot (first) and its web view.
GtkBox* content_box_of(GtkWidget* window);

// Windows and web views: read-only questions, monitors, the cursor, and
// toggling maximise and the developer tools.
void provide_window_operations(Bridge& bridge, const AppHandle& app, GtkWindows windows);
// Images, menus and tray icons that pages build.
void provide_menu_operations(Bridge& bridge, const AppHandle& app, GtkWindows windows);

}  // namespace orvanta::shell
