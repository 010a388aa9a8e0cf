// Images, menus and tray icons that pages build, drawn with GTK.
//
// What a page may ask and what its arguments make is the core's (page objects,
// the menu model, the tray model); here the models meet GTK: decoding image
// formats, menu bars, pop-ups and the icons themselves. A tray icon outlives
// the page that made it (it stays until it is removed or the application
// ends); the page's handle to it goes with the page.
#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "bridge/image.hpp"
#include "bridge/page_objects.hpp"
#include "bridge/tray_model.hpp"
#include "config/base64.hpp"
#include "platform/gtk/bridge_gtk.hpp"
#include "platform/gtk/menu_gtk.hpp"
#include "platform/gtk/tray.hpp"

namespace orvanta::shell {
namespace {

constexpr const char* menu_event = "orvanta://menu";

// Decodes PNG, JPEG, ICO, GIF (the first frame), ... whatever GdkPixbuf has a
// loader for. Any thread.
ImageResult<Image> decode_image(const std::vector<std::uint8_t>& encoded) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool oversized = false;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader*, int width, int height, gpointer data) {
                         if (!image_within_limits(width, height)) *static_cast<bool*>(data) = true;
                     }),
                     &oversized);
    // Fed in pieces, so that a header announcing a huge image ends the
    // decoding before the pixel data gets written anywhere.
    constexpr std::size_t piece = 64 * 1024;
    GError* error = nullptr;
    bool written = true;
    for (std::size_t at = 0; at < encoded.size() && written && !oversized; at += piece)
        written = gdk_pixbuf_loader_write(loader, encoded.data() + at, std::min(piece, encoded.size() - at), &error);
    const bool closed = gdk_pixbuf_loader_close(loader, written && !oversized ? &error : nullptr);
    std::string problem;
    if (oversized) problem = image_too_large;
    else if (!written || !closed)
        problem = std::string("the image cannot be decoded: ") + (error ? error->message : "unknown format");
    g_clear_error(&error);

    GdkPixbuf* pixbuf = problem.empty() ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (problem.empty() && !pixbuf) problem = "the image cannot be decoded: no picture in it";
    if (!problem.empty()) {
        g_object_unref(loader);
        return problem;
    }
    // Photographs carry their rotation as a tag; pages expect it applied.
    GdkPixbuf* upright = gdk_pixbuf_apply_embedded_orientation(pixbuf);
    g_object_unref(loader);
    if (!upright) return std::string("the image cannot be decoded");
    Image image;
    if (image_within_limits(gdk_pixbuf_get_width(upright), gdk_pixbuf_get_height(upright)))
        image = image_from_pixbuf(upright);
    else problem = image_too_large;
    g_object_unref(upright);
    if (!problem.empty()) return problem;
    return image;
}

bool is_gtk_accelerator(const std::string& text) {
    guint key = 0;
    GdkModifierType modifiers;
    return parse_accelerator(text, &key, &modifiers);
}

class TrayResource final : public Resource {
public:
    explicit TrayResource(std::shared_ptr<TrayIcon> icon) : icon(std::move(icon)) {}
    std::string_view kind() const override { return "tray"; }
    std::shared_ptr<TrayIcon> icon;
};

struct WindowMenuBar {
    GtkWidget* bar = nullptr;
    GtkAccelGroup* accelerators = nullptr;
    std::shared_ptr<MenuNode> menu;
};
constexpr const char* menu_bar_key = "orvanta-menu-bar";

class MenuFacility {
public:
    MenuFacility(Bridge& bridge, AppHandle app, GtkWindows windows)
        : bridge_(bridge), objects_(bridge.resources()), app_(std::move(app)), windows_(std::move(windows)) {}

    void provide() {
        provide_images();
        provide_menus();
        provide_trays();
    }

private:
    using Method = BridgeResult (MenuFacility::*)(const Call&);

    void on(const char* facility, const char* operation, Method method) {
        bridge_.provide(facility, operation,
                        [this, method](const Call& call, Reply reply) { reply((this->*method)(call)); });
    }

    // The page's objects, as the core reads them from a call.
    template <class R, class T>
    std::uint32_t hand_out(const Call& call, const std::shared_ptr<T>& object) {
        return objects_.hand_out<R>(call, object);
    }
    Arg<std::shared_ptr<MenuNode>> node(const Call& call, const char* name = "rid") {
        return objects_.node(call, name);
    }
    Arg<std::shared_ptr<MenuNode>> container(const Call& call) { return objects_.container(call); }
    Arg<std::shared_ptr<const Image>> image_or_none(const Call& call, const char* name) {
        return objects_.image_or_none(call, name);
    }

    Arg<std::shared_ptr<TrayIcon>> tray(const Call& call) {
        auto resource = objects_.held<TrayResource>(call, "rid", "tray icon");
        if (!resource) return resource.error();
        if ((*resource)->icon->removed())
            return invalid_argument(call.key, "the tray icon \"" + (*resource)->icon->id() + "\" was removed");
        return (*resource)->icon;
    }

    std::shared_ptr<MenuNode> page_node(MenuKind kind, std::string id) {
        auto node = MenuNode::create(kind, std::move(id));
        if (node->can_be_chosen())
            node->set_action([&events = bridge_.events()](MenuNode& item, const MenuActivation&) {
                events.emit(menu_event, Json{{"id", item.id()}});
            });
        return node;
    }

    // -- image ---------------------------------------------------------------------------
    void provide_images() {
        bridge_.provide("image", "fromBytes", [this](const Call& call, Reply reply) {
            auto text = argument<std::string>(call, "bytes");
            if (!text) return reply(text.error());
            auto bytes = decode_page_base64(*text);
            if (!bytes) return reply(invalid_argument(call.key, "argument \"bytes\" is not Base64"));
            decode_later(
                call, [bytes = std::move(*bytes)]() -> ImageResult<Image> { return decode_image(bytes); },
                std::move(reply));
        });
        bridge_.provide("image", "fromPath", [this](const Call& call, Reply reply) {
            auto path = argument<std::string>(call, "path");
            if (!path) return reply(path.error());
            if (auto why = refuse_image_path(*path)) return reply(invalid_argument(call.key, *why));
            decode_later(
                call,
                [path = *path]() -> ImageResult<Image> {
                    auto bytes = read_image_file(path);
                    if (!bytes) return bytes.error();
                    return decode_image(*bytes);
                },
                std::move(reply));
        });
        on("image", "fromRgba", &MenuFacility::image_from_rgba);
        on("image", "rgba", &MenuFacility::image_rgba);
        on("image", "size", &MenuFacility::image_size);
    }

    // Decoding can take a while for a large picture; it happens on a worker
    // and the page's answer comes from there.
    template <class Decode>
    void decode_later(const Call& call, Decode decode, Reply reply) {
        run_task(
            app_.tasks(), call.key.text(),
            [this, key = call.key, web_view = call.caller.web_view_label, decode = std::move(decode), reply] {
                auto image = decode();
                if (!image) return reply(failed(key.text() + ": " + image.error()));
                auto shared = std::make_shared<const Image>(std::move(*image));
                reply(image_answer(objects_.add_image(web_view, shared), *shared));
            },
            [key = call.key, reply](const std::string& error) { reply(failed(key.text() + ": " + error)); });
    }

    BridgeResult image_from_rgba(const Call& call) {
        auto text = argument<std::string>(call, "rgba");
        if (!text) return text.error();
        auto width = argument<std::int64_t>(call, "width");
        if (!width) return width.error();
        auto height = argument<std::int64_t>(call, "height");
        if (!height) return height.error();
        auto image = image_from_page_rgba(*text, *width, *height);
        if (!image) return invalid_argument(call.key, image.error());
        auto shared = std::make_shared<const Image>(std::move(*image));
        return image_answer(objects_.add_image(call.caller.web_view_label, shared), *shared);
    }

    BridgeResult image_rgba(const Call& call) {
        auto image = objects_.held<ImageResource>(call, "rid", "image");
        if (!image) return image.error();
        return config::base64_encode((*image)->image->rgba);
    }

    BridgeResult image_size(const Call& call) {
        auto image = objects_.held<ImageResource>(call, "rid", "image");
        if (!image) return image.error();
        return Json{{"width", (*image)->image->width}, {"height", (*image)->image->height}};
    }

    // -- menu ----------------------------------------------------------------------------
    void provide_menus() {
        on("menu", "create", &MenuFacility::menu_create);
        on("menu", "createDefault", &MenuFacility::menu_create_default);
        on("menu", "append", &MenuFacility::menu_append);
        on("menu", "prepend", &MenuFacility::menu_prepend);
        on("menu", "insert", &MenuFacility::menu_insert);
        on("menu", "remove", &MenuFacility::menu_remove);
        on("menu", "removeAt", &MenuFacility::menu_remove_at);
        on("menu", "items", &MenuFacility::menu_items);
        on("menu", "get", &MenuFacility::menu_get);
        on("menu", "popup", &MenuFacility::menu_popup);
        on("menu", "text", &MenuFacility::menu_text);
        on("menu", "setText", &MenuFacility::menu_set_text);
        on("menu", "isEnabled", &MenuFacility::menu_is_enabled);
        on("menu", "setEnabled", &MenuFacility::menu_set_enabled);
        on("menu", "isChecked", &MenuFacility::menu_is_checked);
        on("menu", "setChecked", &MenuFacility::menu_set_checked);
        on("menu", "setAccelerator", &MenuFacility::menu_set_accelerator);
        on("menu", "setIcon", &MenuFacility::menu_set_icon);
        on("menu", "setAsAppMenu", &MenuFacility::menu_set_as_app_menu);
        on("menu", "setAsWindowMenu", &MenuFacility::menu_set_as_window_menu);
        // Menu roles of macOS's global menu bar.
        for (const char* operation : {"setAsWindowsMenu", "setAsHelpMenu"})
            bridge_.provide("menu", operation,
                            [](const Call& call, Reply reply) { reply(unsupported_here(call.key)); });
    }

    std::string generated_id(const char* prefix) { return objects_.generated_id(prefix); }

    BridgeResult menu_create(const Call& call) {
        auto kind_text = argument<std::string>(call, "kind");
        if (!kind_text) return kind_text.error();
        auto kind = menu_kind_named(*kind_text);
        if (!kind) return invalid_argument(call.key, "unknown kind \"" + *kind_text + "\"");
        auto id = optional_argument<std::string>(call, "id");
        if (!id) return id.error();
        auto options = objects_.item_options(call);
        if (!options) return options.error();
        if (auto why = refuse_options(*kind, *options, is_gtk_accelerator)) return invalid_argument(call.key, *why);
        std::vector<std::shared_ptr<MenuNode>> children;
        if (options->lists_items) {
            auto listed = objects_.items(call);
            if (!listed) return listed.error();
            children = std::move(*listed);
        }

        auto node = page_node(*kind, *id ? **id : generated_id("menu-"));
        apply_options(*node, *options);
        node->insert(0, children);
        return Json{{"rid", hand_out<MenuResource>(call, node)}, {"id", node->id()}};
    }

    // File, Edit and Window, as a Linux application usually has them. They act
    // for the user, on the window the menu is in (the active window for a tray
    // menu); they send the pages nothing.
    BridgeResult menu_create_default(const Call& call) {
        auto item = [](const char* id, const char* text, const char* accelerator, MenuNode::Action action) {
            auto node = MenuNode::create(MenuKind::Item, id);
            node->set_text(text);
            if (accelerator) node->set_accelerator(std::string(accelerator));
            node->set_action(std::move(action));
            return node;
        };
        auto submenu = [](const char* id, const char* text, std::vector<std::shared_ptr<MenuNode>> children) {
            auto node = MenuNode::create(MenuKind::Submenu, id);
            node->set_text(text);
            node->insert(0, children);
            return node;
        };
        auto separator = [this] { return MenuNode::create(MenuKind::Separator, generated_id("separator-")); };
        auto editing = [this](const char* command) {
            return [this, command](MenuNode&, const MenuActivation& where) {
                if (GtkWidget* window = window_for(where))
                    if (WebKitWebView* view = web_view_of(window))
                        webkit_web_view_execute_editing_command(view, command);
            };
        };
        AppHandle app = app_;
        auto menu = MenuNode::create(MenuKind::Menu, generated_id("default-menu-"));
        menu->insert(
            0,
            {
                submenu("file", "File",
                        {item("quit", "Quit", "<Control>q",
                              [app](MenuNode&, const MenuActivation&) {
                                  // The normal way out, so the server is stopped too.
                                  app.request_exit(0);
                              })}),
                submenu("edit", "Edit",
                        {item("undo", "Undo", "<Control>z", editing(WEBKIT_EDITING_COMMAND_UNDO)),
                         item("redo", "Redo", "<Control><Shift>z", editing(WEBKIT_EDITING_COMMAND_REDO)), separator(),
                         item("cut", "Cut", "<Control>x", editing(WEBKIT_EDITING_COMMAND_CUT)),
                         item("copy", "Copy", "<Control>c", editing(WEBKIT_EDITING_COMMAND_COPY)),
                         item("paste", "Paste", "<Control>v", editing(WEBKIT_EDITING_COMMAND_PASTE)), separator(),
                         item("select-all", "Select All", "<Control>a", editing(WEBKIT_EDITING_COMMAND_SELECT_ALL))}),
                submenu("window", "Window",
                        {item("minimize", "Minimize", "<Control>m",
                              [this](MenuNode&, const MenuActivation& where) {
                                  if (GtkWidget* window = window_for(where)) gtk_window_iconify(GTK_WINDOW(window));
                              }),
                         item("maximize", "Maximize", nullptr,
                              [this](MenuNode&, const MenuActivation& where) {
                                  GtkWidget* window = window_for(where);
                                  if (!window) return;
                                  if (gtk_window_is_maximized(GTK_WINDOW(window)))
                                      gtk_window_unmaximize(GTK_WINDOW(window));
                                  else gtk_window_maximize(GTK_WINDOW(window));
                              })}),
            });
        return Json{{"rid", hand_out<MenuResource>(call, menu)}, {"id", menu->id()}};
    }

    // The window a menu item was chosen in; for a tray menu, the active one.
    GtkWidget* window_for(const MenuActivation& where) const {
        if (!where.window_label.empty())
            if (GtkWidget* window = windows_.find(where.window_label)) return window;
        for (GtkWidget* window : windows_.all())
            if (gtk_window_is_active(GTK_WINDOW(window))) return window;
        return nullptr;
    }

    BridgeResult put_items(const Call& call, std::optional<std::size_t> position) {
        auto menu = container(call);
        if (!menu) return menu.error();
        auto listed = objects_.items(call);
        if (!listed) return listed.error();
        for (const auto& item : *listed)
            if (auto why = (*menu)->refuse_child(*item)) return invalid_argument(call.key, *why);
        const std::size_t count = (*menu)->children().size();
        if (!position) {
            auto wanted = argument<std::int64_t>(call, "position");
            if (!wanted) return wanted.error();
            if (auto why = refuse_position(*wanted, count)) return invalid_argument(call.key, *why);
            position = std::size_t(*wanted);
        }
        (*menu)->insert(std::min(*position, count), *listed);
        return Json(nullptr);
    }

    BridgeResult menu_append(const Call& call) { return put_items(call, std::numeric_limits<std::size_t>::max()); }
    BridgeResult menu_prepend(const Call& call) { return put_items(call, 0); }
    BridgeResult menu_insert(const Call& call) { return put_items(call, std::nullopt); }

    BridgeResult menu_remove(const Call& call) {
        auto menu = container(call);
        if (!menu) return menu.error();
        auto item = node(call, "item");
        if (!item) return item.error();
        if (!(*menu)->remove(**item)) return invalid_argument(call.key, "the item is not in this menu");
        return Json(nullptr);
    }

    BridgeResult menu_remove_at(const Call& call) {
        auto menu = container(call);
        if (!menu) return menu.error();
        auto position = argument<std::int64_t>(call, "position");
        if (!position) return position.error();
        if (*position < 0) return Json(nullptr);
        auto removed = (*menu)->remove_at(std::size_t(*position));
        if (!removed) return Json(nullptr);
        return hand_out<MenuResource>(call, removed);
    }

    BridgeResult menu_items(const Call& call) {
        auto menu = container(call);
        if (!menu) return menu.error();
        Json listed = Json::array();
        for (const auto& item : (*menu)->children())
            listed.push_back(Json{{"rid", hand_out<MenuResource>(call, item)},
                                  {"id", item->id()},
                                  {"kind", menu_kind_name(item->kind())}});
        return listed;
    }

    BridgeResult menu_get(const Call& call) {
        auto menu = container(call);
        if (!menu) return menu.error();
        auto id = argument<std::string>(call, "id");
        if (!id) return id.error();
        auto found = (*menu)->find(*id);
        if (!found) return Json(nullptr);
        return hand_out<MenuResource>(call, found);
    }

    BridgeResult menu_popup(const Call& call) {
        auto menu = container(call);
        if (!menu) return menu.error();
        auto label = optional_argument<std::string>(call, "window");
        if (!label) return label.error();
        const std::string wanted = label->value_or(call.caller.window_label);
        GtkWidget* window = windows_.find(wanted);
        if (!window) return invalid_argument(call.key, "no window labelled \"" + wanted + "\"");
        std::optional<GdkRectangle> at;
        if (auto point = call.args.find("at"); point != call.args.end() && !point->is_null()) {
            if (!point->is_object() || !point->contains("x") || !point->contains("y") || !(*point)["x"].is_number() ||
                !(*point)["y"].is_number())
                return invalid_argument(call.key, "argument \"at\" must be {x, y}");
            auto coordinate = [](const Json& value) { return int(std::clamp(value.get<double>(), -1e6, 1e6)); };
            at = GdkRectangle{coordinate((*point)["x"]), coordinate((*point)["y"]), 1, 1};
        }
        if (!gtk_widget_get_mapped(window))
            return failed(call.key.text() + ": the window \"" + window_label(window) + "\" is not shown");
        if (!popup_menu(*menu, PopupPlace{window, GTK_WIDGET(web_view_of(window)), at, nullptr}))
            return failed(call.key.text() + ": the menu could not be shown");
        return Json(nullptr);
    }

    // The item named by "rid", when `refuse` lets it through.
    Arg<std::shared_ptr<MenuNode>> node_if(const Call& call, std::optional<std::string> (*refuse)(const MenuNode&)) {
        auto item = node(call);
        if (!item) return item;
        if (auto why = refuse(**item)) return invalid_argument(call.key, *why);
        return item;
    }
    Arg<std::shared_ptr<MenuNode>> with_text(const Call& call) { return node_if(call, refuse_text); }
    Arg<std::shared_ptr<MenuNode>> check_item(const Call& call) { return node_if(call, refuse_check_mark); }

    BridgeResult menu_text(const Call& call) {
        auto item = with_text(call);
        if (!item) return item.error();
        return (*item)->text();
    }

    // Sets one property of an item that `item` found fit for it.
    template <class T, void (MenuNode::*Set)(T)>
    BridgeResult set_item(const Call& call, Arg<std::shared_ptr<MenuNode>> item, const char* name) {
        if (!item) return item.error();
        auto value = argument<std::decay_t<T>>(call, name);
        if (!value) return value.error();
        ((**item).*Set)(std::move(*value));
        return Json(nullptr);
    }

    BridgeResult menu_set_text(const Call& call) {
        return set_item<std::string, &MenuNode::set_text>(call, with_text(call), "text");
    }

    BridgeResult menu_is_enabled(const Call& call) {
        auto item = with_text(call);
        if (!item) return item.error();
        return (*item)->enabled();
    }

    BridgeResult menu_set_enabled(const Call& call) {
        return set_item<bool, &MenuNode::set_enabled>(call, with_text(call), "enabled");
    }

    BridgeResult menu_is_checked(const Call& call) {
        auto item = check_item(call);
        if (!item) return item.error();
        return (*item)->checked();
    }

    BridgeResult menu_set_checked(const Call& call) {
        return set_item<bool, &MenuNode::set_checked>(call, check_item(call), "checked");
    }

    BridgeResult menu_set_accelerator(const Call& call) {
        auto item = node_if(call, refuse_accelerator);
        if (!item) return item.error();
        auto accelerator = optional_argument<std::string>(call, "accelerator");
        if (!accelerator) return accelerator.error();
        if (*accelerator && !is_gtk_accelerator(**accelerator))
            return invalid_argument(call.key, not_an_accelerator(**accelerator));
        (*item)->set_accelerator(*accelerator);
        return Json(nullptr);
    }

    BridgeResult menu_set_icon(const Call& call) {
        auto item = node_if(call, refuse_icon);
        if (!item) return item.error();
        auto icon = image_or_none(call, "icon");
        if (!icon) return icon.error();
        (*item)->set_icon(*icon);
        return Json(nullptr);
    }

    Arg<std::shared_ptr<MenuNode>> whole_menu(const Call& call) { return node_if(call, refuse_menu_bar); }

    Json previous(const Call& call, const std::shared_ptr<MenuNode>& menu) {
        if (!menu) return nullptr;
        return hand_out<MenuResource>(call, menu);
    }

    // Linux has no global menu bar: the application menu is the menu bar of
    // every window, and of every window made later.
    BridgeResult menu_set_as_app_menu(const Call& call) {
        auto menu = whole_menu(call);
        if (!menu) return menu.error();
        auto before = app_menu_;
        app_menu_ = *menu;
        for (GtkWidget* window : windows_.all()) install_menu_bar(window, app_menu_);
        if (!realize_hook_)
            realize_hook_ =
                g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, on_realize, this, nullptr);
        return previous(call, before);
    }

    BridgeResult menu_set_as_window_menu(const Call& call) {
        auto menu = whole_menu(call);
        if (!menu) return menu.error();
        auto label = optional_argument<std::string>(call, "window");
        if (!label) return label.error();
        const std::string wanted = label->value_or(call.caller.window_label);
        GtkWidget* window = windows_.find(wanted);
        if (!window) return invalid_argument(call.key, "no window labelled \"" + wanted + "\"");
        std::shared_ptr<MenuNode> before;
        if (auto* bar = static_cast<WindowMenuBar*>(g_object_get_data(G_OBJECT(window), menu_bar_key)))
            before = bar->menu;
        install_menu_bar(window, *menu);
        return previous(call, before);
    }

    // A window made after the application menu was set gets it as it comes up.
    static gboolean on_realize(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
        auto* self = static_cast<MenuFacility*>(data);
        GObject* object = count ? static_cast<GObject*>(g_value_get_object(&values[0])) : nullptr;
        if (object && GTK_IS_WINDOW(object) && self->app_menu_ && content_box_of(GTK_WIDGET(object)) &&
            !g_object_get_data(object, menu_bar_key))
            self->install_menu_bar(GTK_WIDGET(object), self->app_menu_);
        return TRUE;
    }

    static void install_menu_bar(GtkWidget* window, const std::shared_ptr<MenuNode>& menu) {
        GtkBox* box = content_box_of(window);
        if (!box) return;
        if (auto* old = static_cast<WindowMenuBar*>(g_object_steal_data(G_OBJECT(window), menu_bar_key))) {
            gtk_widget_destroy(old->bar);
            gtk_window_remove_accel_group(GTK_WINDOW(window), old->accelerators);
            g_object_unref(old->accelerators);
            delete old;
        }
        auto* bar = new WindowMenuBar{nullptr, gtk_accel_group_new(), menu};
        gtk_window_add_accel_group(GTK_WINDOW(window), bar->accelerators);
        bar->bar = render_menu_bar(menu, window_label(window), bar->accelerators);
        gtk_box_pack_start(box, bar->bar, FALSE, FALSE, 0);
        gtk_box_reorder_child(box, bar->bar, 0);
        g_object_set_data_full(G_OBJECT(window), menu_bar_key, bar, [](gpointer data) {
            auto* bar = static_cast<WindowMenuBar*>(data);
            g_object_unref(bar->accelerators);
            delete bar;
        });
    }

    // -- tray -----------------------------------------------------------------------------
    void provide_trays() {
        on("tray", "create", &MenuFacility::tray_create);
        on("tray", "getById", &MenuFacility::tray_get_by_id);
        on("tray", "removeById", &MenuFacility::tray_remove_by_id);
        on("tray", "setIcon", &MenuFacility::tray_set_icon);
        on("tray", "setMenu", &MenuFacility::tray_set_menu);
        on("tray", "setTooltip", &MenuFacility::tray_set_tooltip);
        on("tray", "setTitle", &MenuFacility::tray_set_title);
        on("tray", "setVisible", &MenuFacility::tray_set_visible);
        on("tray", "setTempDirPath", &MenuFacility::tray_set_temp_dir_path);
        on("tray", "setShowMenuOnLeftClick", &MenuFacility::tray_set_show_menu_on_left_click);
        // macOS draws template icons in the menu bar's own colours.
        for (const char* operation : {"setIconAsTemplate", "setIconWithAsTemplate"})
            bridge_.provide("tray", operation,
                            [](const Call& call, Reply reply) { reply(unsupported_here(call.key)); });
    }

    BridgeResult tray_create(const Call& call) {
        auto options = read_tray_options(objects_, bridge_.events(), call,
                                         [](const std::string& id) { return bool(TrayIcon::find(id)); });
        if (!options) return options.error();
        const std::string name = options->id;
        auto created = TrayIcon::create(std::move(*options));
        if (!created) return failed(call.key.text() + ": " + created.error().message);
        page_trays_.add(name);
        return Json{{"rid", hand_out<TrayResource>(call, *created)}, {"id", name}};
    }

    // Only icons that pages made: the application's own is not theirs to change.
    std::shared_ptr<TrayIcon> page_icon(const std::string& id) {
        if (!page_trays_.contains(id)) return nullptr;
        auto icon = TrayIcon::find(id);
        if (!icon) page_trays_.forget(id);
        return icon;
    }

    BridgeResult tray_get_by_id(const Call& call) {
        auto id = argument<std::string>(call, "id");
        if (!id) return id.error();
        auto icon = page_icon(*id);
        if (!icon) return Json(nullptr);
        return hand_out<TrayResource>(call, icon);
    }

    BridgeResult tray_remove_by_id(const Call& call) {
        auto id = argument<std::string>(call, "id");
        if (!id) return id.error();
        auto icon = page_icon(*id);
        if (!icon) return false;
        icon->remove();
        page_trays_.forget(*id);
        return true;
    }

    BridgeResult tray_set_icon(const Call& call) {
        auto icon = tray(call);
        if (!icon) return icon.error();
        auto image = image_or_none(call, "icon");
        if (!image) return image.error();
        (*icon)->set_icon(*image);
        return Json(nullptr);
    }

    BridgeResult tray_set_menu(const Call& call) {
        auto icon = tray(call);
        if (!icon) return icon.error();
        auto menu = tray_menu_or_none(objects_, call);
        if (!menu) return menu.error();
        (*icon)->set_menu(*menu);
        return Json(nullptr);
    }

    template <void (TrayIcon::*Set)(std::optional<std::string>)>
    BridgeResult tray_set_text(const Call& call, const char* name) {
        auto icon = tray(call);
        if (!icon) return icon.error();
        auto text = optional_argument<std::string>(call, name);
        if (!text) return text.error();
        ((**icon).*Set)(*text);
        return Json(nullptr);
    }

    BridgeResult tray_set_tooltip(const Call& call) { return tray_set_text<&TrayIcon::set_tooltip>(call, "tooltip"); }
    BridgeResult tray_set_title(const Call& call) { return tray_set_text<&TrayIcon::set_title>(call, "title"); }

    BridgeResult tray_set_visible(const Call& call) {
        auto icon = tray(call);
        if (!icon) return icon.error();
        auto visible = argument<bool>(call, "visible");
        if (!visible) return visible.error();
        (*icon)->set_visible(*visible);
        return Json(nullptr);
    }

    // The icon travels to the panel as pixels over D-Bus (or into an XEmbed
    // socket); no icon file is ever written, so the folder is only recorded.
    BridgeResult tray_set_temp_dir_path(const Call& call) {
        auto icon = tray(call);
        if (!icon) return icon.error();
        auto path = optional_argument<std::string>(call, "path");
        if (!path) return path.error();
        page_trays_.set_temp_dir((*icon)->id(), *path);
        return Json(nullptr);
    }

    BridgeResult tray_set_show_menu_on_left_click(const Call& call) {
        auto icon = tray(call);
        if (!icon) return icon.error();
        auto value = argument<bool>(call, "value");
        if (!value) return value.error();
        (*icon)->set_menu_on_left_click(*value);
        return Json(nullptr);
    }

    Bridge& bridge_;
    PageObjects objects_;
    AppHandle app_;
    GtkWindows windows_;
    std::shared_ptr<MenuNode> app_menu_;
    gulong realize_hook_ = 0;
    PageTrays page_trays_;
};

}  // namespace

void provide_menu_operations(Bridge& bridge, const AppHandle& app, GtkWindows windows) {
    // Lives as long as the bridge, which lives as long as the process.
    auto* facility = new MenuFacility(bridge, app, std::move(windows));
    facility->provide();
}

}  // namespace orvanta::shell
