// A tray icon as an org.kde.StatusNotifierItem on the session bus: the object
// at /StatusNotifierItem, the bus name hosts know it by, and its registration
// with the StatusNotifierWatcher, which may come and go.
#pragma once

#include <functional>
#include <string>

#include <gio/gio.h>

#include "platform/gtk/tray_link.hpp"

namespace orvanta::shell {

class StatusNotifierItem {
public:
    // `on_presence` hears whenever whether a host shows the item may have
    // changed (registered(), awaiting_watcher()).
    StatusNotifierItem(TrayLink link, std::function<void()> on_presence)
        : link_(std::move(link)), on_presence_(std::move(on_presence)) {}
    ~StatusNotifierItem() { close(); }
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    bool export_on(GDBusConnection* bus);
    // Takes a bus name and registers under it whenever a watcher is there.
    void start(std::string service_name);
    // Visible: under the name. Withdrawn: the name given up, so every host
    // drops the item (a "Passive" status would only move it into an overflow
    // area on some desktops).
    void publish();
    void withdraw();
    // Off the bus for good: name, watch and object.
    void close();

    // A watcher has the item.
    bool registered() const { return registered_; }
    // A watcher is there and has not turned the item down: it will have it soon.
    bool awaiting_watcher() const { return object_ && watcher_present_ && !refused_; }

    // Properties changed; "NewStatus" also makes hosts read ItemIsMenu again.
    void emit(const char* signal, GVariant* parameters = nullptr);

    const TrayLink& link() const { return link_; }

private:
    using Callback = TrayCallback<StatusNotifierItem>;
    void try_register();
    void open_menu_at(gint32 x, gint32 y);
    GVariant* pixmaps() const;
    static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data);
    static void on_name_lost(GDBusConnection*, const gchar*, gpointer data);
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data);
    static void on_registered(GObject* bus, GAsyncResult* result, gpointer data);
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError** error, gpointer data);
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);

    TrayLink link_;
    std::function<void()> on_presence_;
    std::string service_name_;
    GDBusConnection* bus_ = nullptr;
    guint object_ = 0;
    guint name_owner_ = 0;
    guint watcher_watch_ = 0;
    bool visible_ = true;
    bool name_owned_ = false;
    bool watcher_present_ = false;
    bool registered_ = false;
    bool refused_ = false;  // the watcher turned our registration down
};

}  // namespace orvanta::shell
