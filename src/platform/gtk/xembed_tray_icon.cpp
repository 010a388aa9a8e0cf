/*
 * Shows one icon through GtkStatusIcon and turns its raw button events into pointer events and
 * menu requests. The GTK object exists just between show() and hide(); image, title and tooltip
 * are read from the owner's options through the link, so nothing is cached here. Presses and
 * releases are paired through `pressed_button_`. Handlers reach the icon through a guarded
 * callback, because the application's code may remove it in the middle of an event.
 */
#include "platform/gtk/xembed_tray_icon.hpp"

namespace orvanta::shell {

namespace {

// Other buttons give nullopt, and both handlers then report nothing.
std::optional<PointerButton> button_of(guint button) {
    switch (button) {
    case 1: return PointerButton::Left;
    case 2: return PointerButton::Middle;
    case 3: return PointerButton::Right;
    default: return std::nullopt;
    }
}

GdkPixbuf* empty_pixbuf() {
    // GtkStatusIcon needs something to embed.
    GdkPixbuf* empty = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1);
    // Zero is transparent black in RGBA, so the icon takes up its place without showing anything.
    gdk_pixbuf_fill(empty, 0);
    return empty;
}

// The release of a press on the icon comes to the icon wherever the
// pointer is then (the press grabbed the pointer for it).
bool over_icon(const GdkEventButton* event) {
    if (!event->window) return false;
    // Coordinates are relative to the event's window and the far edges are excluded: at a width of
    // 24, x = 23.5 is inside and x = 24 is outside.
    return event->x >= 0 && event->y >= 0 && event->x < gdk_window_get_width(event->window) &&
           event->y < gdk_window_get_height(event->window);
}

}  // namespace

// The caller owns the returned reference. An image that cannot be converted falls back to the
// empty pixbuf, as a missing one does.
GdkPixbuf* XEmbedTrayIcon::pixbuf() const {
    if (link_.options->icon)
        if (GdkPixbuf* pixbuf = pixbuf_from_image(*link_.options->icon)) return pixbuf;
    return empty_pixbuf();
}

void XEmbedTrayIcon::show() {
    if (icon_) return;
    const TrayOptions& options = *link_.options;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkPixbuf* image = pixbuf();
    icon_ = gtk_status_icon_new_from_pixbuf(image);
    g_object_unref(image);
    gtk_status_icon_set_title(icon_, options.title.value_or("").c_str());
    if (options.tooltip) gtk_status_icon_set_tooltip_text(icon_, options.tooltip->c_str());
    // Each connection gets its own callback record, which GLib frees through free_closure when the
    // closure goes away.
    g_signal_connect_data(icon_, "button-press-event", G_CALLBACK(on_press), Callback::make(this),
                          Callback::free_closure, GConnectFlags(0));
    g_signal_connect_data(icon_, "button-release-event", G_CALLBACK(on_release), Callback::make(this),
                          Callback::free_closure, GConnectFlags(0));
    gtk_status_icon_set_visible(icon_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void XEmbedTrayIcon::hide() {
    if (!icon_) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon_, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(icon_);
    icon_ = nullptr;
}

// With no icon up there is nothing to update: show() reads the current options when it next
// creates one.
void XEmbedTrayIcon::refresh() {
    if (!icon_) return;
    const TrayOptions& options = *link_.options;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkPixbuf* image = pixbuf();
    gtk_status_icon_set_from_pixbuf(icon_, image);
    g_object_unref(image);
    gtk_status_icon_set_title(icon_, options.title.value_or("").c_str());
    // Null clears a tooltip set earlier.
    gtk_status_icon_set_tooltip_text(icon_, options.tooltip ? options.tooltip->c_str() : nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

gboolean XEmbedTrayIcon::on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto self = Callback::live(data);
    if (!self) return TRUE;
    if (auto button = button_of(event->button)) {
        // GDK sends a double click as press, release, press, double press, release. The second
        // plain press has already recorded the button, so the last release still counts as a
        // click.
        if (event->type == GDK_2BUTTON_PRESS) self->link_.pointer({PointerEvent::Kind::DoubleClick, *button});
        else if (event->type == GDK_BUTTON_PRESS) {
            self->pressed_button_ = event->button;
            self->link_.pointer({PointerEvent::Kind::Click, *button, ButtonState::Pressed});
        }
    }
    return TRUE;
}

gboolean XEmbedTrayIcon::on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto self = Callback::live(data);
    if (!self) return TRUE;
    // One button is remembered at a time. Press left (1), press right (3), release left: 3 is not
    // 1, the record is cleared, and the right release then finds nothing, so neither is a click.
    const bool pressed_here = self->pressed_button_ == event->button;
    self->pressed_button_.reset();
    // Pressed, dragged away and released: the user changed their mind.
    if (!pressed_here || !over_icon(event)) return TRUE;
    auto button = button_of(event->button);
    if (!button) return TRUE;
    self->link_.pointer({PointerEvent::Kind::Click, *button, ButtonState::Released});
    if (self->link_.removed()) return TRUE;  // the handler may have taken the icon down
    // The option is read after the handler ran, so a change it made applies to this very click.
    if (*button == PointerButton::Right || (*button == PointerButton::Left && self->link_.options->menu_on_left_click))
        self->link_.open_menu(PopupPlace{nullptr, nullptr, std::nullopt, reinterpret_cast<GdkEvent*>(event)});
    return TRUE;
}

}  // namespace orvanta::shell
