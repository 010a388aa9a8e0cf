// The menu model drawn with GTK widgets. A rendered menu follows the model
// for as long as its widgets live: texts, states, check marks, accelerators
// and icons change in place, and a menu whose items change is rebuilt.
// UI thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "bridge/menu_model.hpp"

namespace orvanta::shell {

// A menu bar showing the menu's items. Items chosen from it report the window
// label; with an accelerator group (attached to that window) their
// accelerators work from the keyboard too.
GtkWidget* render_menu_bar(const std::shared_ptr<MenuNode>& menu, const std::string& window_label,
                           GtkAccelGroup* accelerators);

// Pops the menu up over `window`, at a point of `relative_to` (a widget of
// that window; the window itself when none) or where the pointer is when there
// is no point; over the whole screen when there is no window (a tray icon's
// menu). The menu is destroyed once it closes. False when GTK could not show it.
struct PopupPlace {
    GtkWidget* window = nullptr;
    GtkWidget* relative_to = nullptr;
    std::optional<GdkRectangle> at;     // in relative_to's coordinates, or the screen's without a window
    const GdkEvent* trigger = nullptr;  // the click that asked for the menu, if one did
};
bool popup_menu(const std::shared_ptr<MenuNode>& menu, const PopupPlace& place);

// Accelerators are GTK's own syntax ("<Control>q", "<Primary><Shift>s", "F5").
bool parse_accelerator(const std::string& text, guint* key, GdkModifierType* modifiers);

// A new pixbuf with a copy of the image's pixels (nullptr for an empty image),
// and the reverse.
GdkPixbuf* pixbuf_from_image(const Image& image);
Image image_from_pixbuf(GdkPixbuf* pixbuf);

}  // namespace orvanta::shell
