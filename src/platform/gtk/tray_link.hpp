// What the ways of showing one notification-area icon (the exported item and
// menu, or the XEmbed icon) share with the icon that owns them. UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <glib-object.h>

#include "bridge/tray_model.hpp"
#include "platform/gtk/menu_gtk.hpp"

namespace orvanta::shell {

struct TrayLink {
    const TrayOptions* options = nullptr;  // the icon's own, kept current by it
    std::weak_ptr<void> owner;             // the icon, for callbacks that outlive it
    std::function<bool()> removed;         // taken down for good (perhaps by a handler just now)
    std::function<void(const PointerEvent&)> pointer;
    std::function<void(const PopupPlace&)> open_menu;
};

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
