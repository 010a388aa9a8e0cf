// A tray icon's menu exported over D-Bus as com.canonical.dbusmenu, for hosts
// that draw the menu themselves. Items go by their model numbers, 0 for the
// root; the export follows the model, so hosts see changes as they happen.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <gio/gio.h>

#include "platform/gtk/tray_link.hpp"

namespace orvanta::shell {

inline constexpr const char* dbusmenu_path = "/MenuBar";

class DbusMenuExporter {
public:
    explicit DbusMenuExporter(TrayLink link) : link_(std::move(link)) {}
    ~DbusMenuExporter();
    DbusMenuExporter(const DbusMenuExporter&) = delete;
    DbusMenuExporter& operator=(const DbusMenuExporter&) = delete;

    // Starts following the icon's menu.
    void follow();
    // The icon has another menu (or none): hosts read it all again.
    void menu_replaced();
    // Stops following; the export stays until unexport.
    void stop();

    bool export_on(GDBusConnection* bus);
    void unexport();

    const TrayLink& link() const { return link_; }

private:
    using Callback = TrayCallback<DbusMenuExporter>;
    std::shared_ptr<MenuNode> node_numbered(std::int32_t number) const;
    bool known(std::int32_t number) const;
    std::int32_t number_of(const MenuNode& node) const;
    GVariant* item_properties(std::int32_t number) const;
    GVariant* layout(std::int32_t number, std::int32_t depth) const;
    void menu_event(std::int32_t number, std::string_view event);
    void emit(const char* signal, GVariant* parameters);
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer);
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);

    TrayLink link_;
    std::shared_ptr<MenuNode> followed_;
    std::uint64_t token_ = 0;
    std::uint32_t revision_ = 1;
    GDBusConnection* bus_ = nullptr;
    guint object_ = 0;
};

}  // namespace orvanta::shell
