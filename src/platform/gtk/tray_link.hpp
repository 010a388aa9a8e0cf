// What the ways of showing one notification-area icon (the exported item and
// menu, or the XEmbed icon) share with the icon that owns them. UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glib-object.h>

#include "bridge/tray_model.hpp"
#include "platform/gtk/activation.hpp"
#include "platform/gtk/menu_gtk.hpp"

namespace orvanta::shell {

// What stands for the application's own icon beyond its one image: the
// name the panel's icon theme knows it by (empty when not installed) and the
// sizes a panel picks from. Gone once a page gives the icon another image.
struct TrayArtwork {
    std::string icon_name;
    std::vector<std::shared_ptr<const Image>> sizes;
};

struct TrayLink {
    const TrayOptions* options = nullptr;  // the icon's own, kept current by it
    const TrayArtwork* artwork = nullptr;  // the icon's own
    // The activation token a panel provided for its next click on the icon
    // or its menu (ProvideXdgActivationToken), empty when none.
    std::string* activation_token = nullptr;
    std::weak_ptr<void> owner;             // the icon, for callbacks that outlive it
    std::function<bool()> removed;         // taken down for good (perhaps by a handler just now)
    std::function<void(const PointerEvent&)> pointer;
    std::function<void(const PopupPlace&)> open_menu;
};

// The panel's token, for the one click being handled: it opens the
// activation scope around that click's handlers and is used up by it.
inline LaunchTokens take_panel_token(const TrayLink& link) {
    std::string token = std::exchange(*link.activation_token, std::string());
    return {token, token};
}

// Callbacks from GLib carry one of these, so that one arriving after the icon
// is gone or removed finds nothing instead of freed memory. `Part` has a
// `link()`.
template <class Part>
struct TrayCallback {
    std::weak_ptr<void> owner;
    Part* part;

    static gpointer make(Part* part) { return new TrayCallback{part->link().owner, part}; }
    static void free(gpointer data) { delete static_cast<TrayCallback*>(data); }
    static void free_closure(gpointer data, GClosure*) { free(data); }

    // The part, with its icon kept alive while it is used.
    struct Live {
        std::shared_ptr<void> keep;
        Part* part = nullptr;
        explicit operator bool() const { return part != nullptr; }
        Part* operator->() const { return part; }
    };
    static Live live(gpointer data) {
        auto* callback = static_cast<TrayCallback*>(data);
        auto keep = callback->owner.lock();
        if (!keep || callback->part->link().removed()) return {};
        return {std::move(keep), callback->part};
    }
};

}  // namespace orvanta::shell
