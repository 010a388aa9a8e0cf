// An icon in an XEmbed tray (GtkStatusIcon): what is shown while no
// StatusNotifierWatcher has the item, or where there is no session bus.
#pragma once

#include <optional>

#include <gtk/gtk.h>

#include "platform/gtk/tray_link.hpp"

namespace orvanta::shell {

class XEmbedTrayIcon {
public:
    explicit XEmbedTrayIcon(TrayLink link) : link_(std::move(link)) {}
    ~XEmbedTrayIcon() { hide(); }
    XEmbedTrayIcon(const XEmbedTrayIcon&) = delete;
    XEmbedTrayIcon& operator=(const XEmbedTrayIcon&) = delete;

    void show();
    void hide();
    // The image, title or tooltip changed.
    void refresh();

    const TrayLink& link() const { return link_; }

private:
    using Callback = TrayCallback<XEmbedTrayIcon>;
    GdkPixbuf* pixbuf() const;
    static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data);
    static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data);

    TrayLink link_;
    GtkStatusIcon* icon_ = nullptr;
    // The button last pressed on the icon, until its release: only a release
    // that ends a press on the icon, over the icon, is a click.
    std::optional<guint> pressed_button_;
};

}  // namespace orvanta::shell
