// Images, menus and tray icons that pages build.
//
// A page holds them by resource id; the objects themselves are the shell's
// menu model and tray icons, so what a page builds behaves exactly like what
// the application builds natively. A tray icon outlives the page that made it
// (it stays until it is removed or the application ends); the page's handle to
// it goes with the page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <type_traits>
#include <utility>


#include "config/base64.hpp"
#include "platform/gtk/bridge_gtk.hpp"
#include "platform/gtk/menu_gtk.hpp"
#include "bridge/menu_model.hpp"
#include "platform/gtk/tray.hpp"
#include "shell/rgba.hpp"

namespace orvanta::shell {
namespace {

// Larger images are refused rather than decoded: a page (or a file it names)
// must not be able to make the application allocate without bound.
constexpr int max_image_side = 8192;
constexpr std::size_t max_image_bytes = 64u * 1024 * 1024;  // decoded RGBA, and an image file

constexpr const char* menu_event = "orvanta://menu";
constexpr const char* tray_event = "orvanta://tray";

template <class T>
using Arg = boost::system::result<T, BridgeError>;

// --- Base64 ------------------------------------------------------------------------

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    std::string encoded(text);
    g_free(text);
    return encoded;
}

// Pages build their Base64 in many ways; the bytes they meant are still clear.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    return config::base64_decode<std::vector<std::uint8_t>>(text, config::Base64Rule::Lenient);
}

// --- images ------------------------------------------------------------------------

bool within_limits(std::int64_t width, std::int64_t height) {
    const auto bytes = rgba_bytes(width, height);
    return bytes && width <= max_image_side && height <= max_image_side && *bytes <= max_image_bytes;
}

const std::string too_large = "the image is larger than the limit (8192 pixels a side, 64 MiB of pixels)";

// Decodes PNG, JPEG, ICO, GIF (the first frame), ... whatever GdkPixbuf has a
// loader for. Any thread.
boost::system::result<Image, std::string> decode_image(const std::vector<std::uint8_t>& encoded) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool oversized = false;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader*, int width, int height, gpointer data) {
                         if (!within_limits(width, height)) *static_cast<bool*>(data) = true;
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
    if (oversized) problem = too_large;
    else if (!written || !closed) problem = std::string("the image cannot be decoded: ") + (error ? error->message : "unknown format");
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
    if (within_limits(gdk_pixbuf_get_width(upright), gdk_pixbuf_get_height(upright))) image = image_from_pixbuf(upright);
    else problem = too_large;
    g_object_unref(upright);
    if (!problem.empty()) return problem;
    return image;
}

// Reads a whole regular file of bounded size. Opened without blocking, so a
// path to a pipe or a device cannot stall a worker for ever.
boost::system::result<std::vector<std::uint8_t>, std::string> read_image_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
    struct stat status {};
    std::vector<std::uint8_t> bytes;
    std::string problem;
    if (fstat(fd, &status) != 0) problem = "cannot read " + path + ": " + std::strerror(errno);
    else if (!S_ISREG(status.st_mode)) problem = path + " is not a file";
    else if (std::uint64_t(status.st_size) > max_image_bytes) problem = path + " is larger than 64 MiB";
    if (problem.empty()) {
        bytes.resize(std::size_t(status.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                problem = "cannot read " + path + ": " + std::strerror(errno);
                break;
            }
            if (got == 0) break;  // shrank while we read: take what is there
            done += std::size_t(got);
        }
        bytes.resize(done);
    }
    close(fd);
    if (!problem.empty()) return problem;
    return bytes;
}

// --- what pages hold -----------------------------------------------------------------

class ImageResource final : public Resource {
public:
    explicit ImageResource(std::shared_ptr<const Image> image) : image(std::move(image)) {}
    std::string_view kind() const override { return "image"; }
    std::shared_ptr<const Image> image;
};

class MenuResource final : public Resource {
public:
    explicit MenuResource(std::shared_ptr<MenuNode> node) : node(std::move(node)) {}
    std::string_view kind() const override { return node->kind() == MenuKind::Menu ? "menu" : "menuItem"; }
    std::shared_ptr<MenuNode> node;
};

class TrayResource final : public Resource {
public:
    explicit TrayResource(std::shared_ptr<TrayIcon> icon) : icon(std::move(icon)) {}
    std::string_view kind() const override { return "tray"; }
    std::shared_ptr<TrayIcon> icon;
};

Json image_answer(std::uint32_t rid, const Image& image) {
    return Json{{"rid", rid}, {"width", image.width}, {"height", image.height}};
}

struct WindowMenuBar {
    GtkWidget* bar = nullptr;
    GtkAccelGroup* accelerators = nullptr;
    std::shared_ptr<MenuNode> menu;
};
constexpr const char* menu_bar_key = "orvanta-menu-bar";

class MenuFacility {
public:
    MenuFacility(Bridge& bridge, AppHandle app, GtkWindows windows)
        : bridge_(bridge), resources_(bridge.resources()), app_(std::move(app)), windows_(std::move(windows)) {}

    void provide() {
        provide_images();
        provide_menus();
        provide_trays();
    }

private:
    using Method = BridgeResult (MenuFacility::*)(const Call&);

    void on(const char* facility, const char* operation, Method method) {
        bridge_.provide(facility, operation, [this, method](const Call& call, Reply reply) { reply((this->*method)(call)); });
    }

    // -- handing objects to pages ------------------------------------------------------
    // The id under which the calling page holds an object, so that an item
    // the page made and later finds again comes back under the same id; a new
    // id when it holds none.
    template <class R, class T>
    std::uint32_t hand_out(const Call& call, const std::shared_ptr<T>& object) {
        const auto& web_view = call.caller.web_view_label;
        auto& given = handed_out_[{web_view, object.get()}];
        if (auto held = given.lock())
            if (auto id = resources_.id_of(web_view, held.get())) return *id;
        auto resource = std::make_shared<R>(object);
        given = resource;
        if (handed_out_.size() > 2 * swept_at_) sweep_handouts();
        return resources_.add(web_view, resource);
    }

    void sweep_handouts() {
        std::erase_if(handed_out_, [](const auto& entry) { return entry.second.expired(); });
        swept_at_ = std::max<std::size_t>(64, handed_out_.size());
    }

    template <class R>
    Arg<std::shared_ptr<R>> held(const Call& call, const char* name, const char* what) {
        auto id = argument<std::uint32_t>(call, name);
        if (!id) return id.error();
        auto found = resources_.find(call.caller.web_view_label, *id);
        if (!found) return invalid_argument(call.key, std::string("this page holds no ") + what + " " + std::to_string(*id));
        auto resource = std::dynamic_pointer_cast<R>(found);
        if (!resource) {
            const std::string kind(found->kind());
            const char* article = kind.find_first_of("aeiou") == 0 ? "an " : "a ";
            return invalid_argument(call.key, std::string(name) + " " + std::to_string(*id) + " is " + article + kind +
                                                  ", not a " + what);
        }
        return resource;
    }

    template <class R>
    Arg<std::shared_ptr<R>> held_or_none(const Call& call, const char* name, const char* what) {
        auto found = call.args.find(name);
        if (found == call.args.end() || found->is_null()) return std::shared_ptr<R>();
        return held<R>(call, name, what);
    }

    Arg<std::shared_ptr<MenuNode>> node(const Call& call, const char* name = "rid") {
        auto resource = held<MenuResource>(call, name, "menu or menu item");
        if (!resource) return resource.error();
        return (*resource)->node;
    }

    Arg<std::shared_ptr<MenuNode>> container(const Call& call) {
        auto menu = node(call);
        if (menu && !(*menu)->holds_items()) return invalid_argument(call.key, "only a menu or a submenu holds items");
        return menu;
    }

    Arg<std::shared_ptr<const Image>> image_or_none(const Call& call, const char* name) {
        auto resource = held_or_none<ImageResource>(call, name, "image");
        if (!resource) return resource.error();
        return *resource ? (*resource)->image : nullptr;
    }

    Arg<std::shared_ptr<TrayIcon>> tray(const Call& call) {
        auto resource = held<TrayResource>(call, "rid", "tray icon");
        if (!resource) return resource.error();
        if ((*resource)->icon->removed())
            return invalid_argument(call.key, "the tray icon \"" + (*resource)->icon->id() + "\" was removed");
        return (*resource)->icon;
    }

    // Distinct items that may go into a menu, in the order given.
    Arg<std::vector<std::shared_ptr<MenuNode>>> items(const Call& call) {
        auto ids = argument<std::vector<std::uint32_t>>(call, "items");
        if (!ids) return ids.error();
        std::vector<std::shared_ptr<MenuNode>> found;
        for (auto id : *ids) {
            auto resource = resources_.find_as<MenuResource>(call.caller.web_view_label, id);
            if (!resource) return invalid_argument(call.key, "this page holds no menu item " + std::to_string(id));
            if (resource->node->kind() == MenuKind::Menu)
                return invalid_argument(call.key, "a menu cannot be an item; use a submenu");
            for (const auto& earlier : found)
                if (earlier == resource->node) return invalid_argument(call.key, "an item is listed twice");
            found.push_back(resource->node);
        }
        return found;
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
            auto bytes = base64_decode(*text);
            if (!bytes) return reply(invalid_argument(call.key, "argument \"bytes\" is not Base64"));
            decode_later(call, [bytes = std::move(*bytes)]() -> boost::system::result<Image, std::string> {
                return decode_image(bytes);
            }, std::move(reply));
        });
        bridge_.provide("image", "fromPath", [this](const Call& call, Reply reply) {
            auto path = argument<std::string>(call, "path");
            if (!path) return reply(path.error());
            if (path->empty() || path->front() != '/') return reply(invalid_argument(call.key, "the path must be absolute"));
            decode_later(call, [path = *path]() -> boost::system::result<Image, std::string> {
                auto bytes = read_image_file(path);
                if (!bytes) return bytes.error();
                return decode_image(*bytes);
            }, std::move(reply));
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
                const auto rid = resources_.add(web_view, std::make_shared<ImageResource>(shared));
                reply(image_answer(rid, *shared));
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
        if (*width <= 0 || *height <= 0) return invalid_argument(call.key, "width and height must be positive");
        if (!within_limits(*width, *height)) return invalid_argument(call.key, too_large);
        auto pixels = base64_decode(*text);
        if (!pixels) return invalid_argument(call.key, "argument \"rgba\" is not Base64");
        const auto wanted = *rgba_bytes(*width, *height);  // within the limits, so positive
        if (pixels->size() != wanted)
            return invalid_argument(call.key, "the pixels are " + std::to_string(pixels->size()) + " bytes; " +
                                                  std::to_string(*width) + "×" + std::to_string(*height) +
                                                  " RGBA needs " + std::to_string(wanted));
        auto image = std::make_shared<const Image>(Image{int(*width), int(*height), std::move(*pixels)});
        const auto rid = resources_.add(call.caller.web_view_label, std::make_shared<ImageResource>(image));
        return image_answer(rid, *image);
    }

    BridgeResult image_rgba(const Call& call) {
        auto image = held<ImageResource>(call, "rid", "image");
        if (!image) return image.error();
        return base64_encode((*image)->image->rgba);
    }

    BridgeResult image_size(const Call& call) {
        auto image = held<ImageResource>(call, "rid", "image");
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
            bridge_.provide("menu", operation, [](const Call& call, Reply reply) { reply(unsupported_here(call.key)); });
    }

    std::string generated_id(const char* prefix) { return prefix + std::to_string(++generated_); }

    BridgeResult menu_create(const Call& call) {
        auto kind_text = argument<std::string>(call, "kind");
        if (!kind_text) return kind_text.error();
        auto kind = menu_kind_named(*kind_text);
        if (!kind) return invalid_argument(call.key, "unknown kind \"" + *kind_text + "\"");
        auto id = optional_argument<std::string>(call, "id");
        if (!id) return id.error();
        auto text = optional_argument<std::string>(call, "text");
        if (!text) return text.error();
        auto enabled = optional_argument<bool>(call, "enabled");
        if (!enabled) return enabled.error();
        auto checked = optional_argument<bool>(call, "checked");
        if (!checked) return checked.error();
        auto accelerator = optional_argument<std::string>(call, "accelerator");
        if (!accelerator) return accelerator.error();
        auto icon = image_or_none(call, "icon");
        if (!icon) return icon.error();

        auto node = page_node(*kind, *id ? **id : generated_id("menu-"));
        const std::string kind_name(menu_kind_name(*kind));
        if (*text && !node->has_text()) return invalid_argument(call.key, "a " + kind_name + " has no text");
        if (*enabled && !node->can_be_disabled()) return invalid_argument(call.key, "a " + kind_name + " cannot be disabled");
        if (*checked && *kind != MenuKind::Check) return invalid_argument(call.key, "only a check item has a check mark");
        if (*accelerator && !node->takes_accelerator())
            return invalid_argument(call.key, "a " + kind_name + " has no accelerator");
        if (*accelerator) {
            guint key = 0;
            GdkModifierType modifiers;
            if (!parse_accelerator(**accelerator, &key, &modifiers))
                return invalid_argument(call.key, "\"" + **accelerator + "\" is not an accelerator (GTK syntax, e.g. <Control>q)");
        }
        if (*icon && *kind != MenuKind::Icon) return invalid_argument(call.key, "only an icon item has an icon");
        std::vector<std::shared_ptr<MenuNode>> children;
        if (call.args.contains("items") && !call.args["items"].is_null()) {
            if (!node->holds_items()) return invalid_argument(call.key, "only a menu or a submenu holds items");
            auto listed = items(call);
            if (!listed) return listed.error();
            children = std::move(*listed);
        }

        if (*text) node->set_text(**text);
        if (*enabled) node->set_enabled(**enabled);
        if (*checked) node->set_checked(**checked);
        if (*accelerator) node->set_accelerator(*accelerator);
        if (*icon) node->set_icon(*icon);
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
                    if (WebKitWebView* view = web_view_of(window)) webkit_web_view_execute_editing_command(view, command);
            };
        };
        AppHandle app = app_;
        auto menu = MenuNode::create(MenuKind::Menu, generated_id("default-menu-"));
        menu->insert(0, {
            submenu("file", "File", {item("quit", "Quit", "<Control>q", [app](MenuNode&, const MenuActivation&) {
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
                              if (gtk_window_is_maximized(GTK_WINDOW(window))) gtk_window_unmaximize(GTK_WINDOW(window));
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
        auto listed = items(call);
        if (!listed) return listed.error();
        for (const auto& item : *listed)
            if (auto why = (*menu)->refuse_child(*item)) return invalid_argument(call.key, *why);
        const std::size_t count = (*menu)->children().size();
        if (!position) {
            auto wanted = argument<std::int64_t>(call, "position");
            if (!wanted) return wanted.error();
            if (*wanted < 0 || std::uint64_t(*wanted) > count)
                return invalid_argument(call.key, "position " + std::to_string(*wanted) + " is outside 0.." + std::to_string(count));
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

    Arg<std::shared_ptr<MenuNode>> with_text(const Call& call) {
        auto item = node(call);
        if (item && !(*item)->has_text())
            return invalid_argument(call.key, "a " + std::string(menu_kind_name((*item)->kind())) + " has no text");
        return item;
    }

    Arg<std::shared_ptr<MenuNode>> check_item(const Call& call) {
        auto item = node(call);
        if (item && (*item)->kind() != MenuKind::Check) return invalid_argument(call.key, "only a check item has a check mark");
        return item;
    }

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
        auto item = node(call);
        if (!item) return item.error();
        if (!(*item)->takes_accelerator())
            return invalid_argument(call.key, "a " + std::string(menu_kind_name((*item)->kind())) + " has no accelerator");
        auto accelerator = optional_argument<std::string>(call, "accelerator");
        if (!accelerator) return accelerator.error();
        guint key = 0;
        GdkModifierType modifiers;
        if (*accelerator && !parse_accelerator(**accelerator, &key, &modifiers))
            return invalid_argument(call.key, "\"" + **accelerator + "\" is not an accelerator (GTK syntax, e.g. <Control>q)");
        (*item)->set_accelerator(*accelerator);
        return Json(nullptr);
    }

    BridgeResult menu_set_icon(const Call& call) {
        auto item = node(call);
        if (!item) return item.error();
        if ((*item)->kind() != MenuKind::Icon) return invalid_argument(call.key, "only an icon item has an icon");
        auto icon = image_or_none(call, "icon");
        if (!icon) return icon.error();
        (*item)->set_icon(*icon);
        return Json(nullptr);
    }

    Arg<std::shared_ptr<MenuNode>> whole_menu(const Call& call) {
        auto menu = node(call);
        if (menu && (*menu)->kind() != MenuKind::Menu)
            return invalid_argument(call.key, "only a menu (not a submenu or an item) can be a menu bar");
        return menu;
    }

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
            realize_hook_ = g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, on_realize, this,
                                                       nullptr);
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
        if (auto* bar = static_cast<WindowMenuBar*>(g_object_get_data(G_OBJECT(window), menu_bar_key))) before = bar->menu;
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
            bridge_.provide("tray", operation, [](const Call& call, Reply reply) { reply(unsupported_here(call.key)); });
    }

    static Json pointer_payload(const std::string& id, const PointerEvent& event) {
        const char* button = event.button == PointerButton::Left    ? "left"
                             : event.button == PointerButton::Right ? "right"
                                                                    : "middle";
        Json payload{{"id", id}, {"button", button}};
        if (event.kind == PointerEvent::Kind::DoubleClick) {
            payload["kind"] = "doubleClick";
        } else {
            payload["kind"] = "click";
            payload["state"] = event.state == ButtonState::Pressed ? "pressed" : "released";
        }
        return payload;
    }

    BridgeResult tray_create(const Call& call) {
        auto id = optional_argument<std::string>(call, "id");
        if (!id) return id.error();
        auto icon = image_or_none(call, "icon");
        if (!icon) return icon.error();
        auto menu = held_or_none<MenuResource>(call, "menu", "menu");
        if (!menu) return menu.error();
        if (*menu && !(*menu)->node->holds_items()) return invalid_argument(call.key, "the tray's menu must be a menu or a submenu");
        auto tooltip = optional_argument<std::string>(call, "tooltip");
        if (!tooltip) return tooltip.error();
        auto title = optional_argument<std::string>(call, "title");
        if (!title) return title.error();
        auto menu_on_left_click = optional_argument<bool>(call, "showMenuOnLeftClick");
        if (!menu_on_left_click) return menu_on_left_click.error();

        std::string name;
        if (*id) {
            if (id->value().empty()) return invalid_argument(call.key, "the id must not be empty");
            if (TrayIcon::find(**id)) return invalid_argument(call.key, "a tray icon with the id \"" + **id + "\" exists already");
            name = **id;
        } else {
            do name = generated_id("tray-");
            while (TrayIcon::find(name));
        }

        TrayIcon::Options options;
        options.id = name;
        options.icon = *icon;
        options.menu = *menu ? (*menu)->node : nullptr;
        options.tooltip = *tooltip;
        options.title = *title;
        options.menu_on_left_click = menu_on_left_click->value_or(true);
        options.on_pointer = [&events = bridge_.events(), name](const PointerEvent& event) {
            if (event.kind == PointerEvent::Kind::Click || event.kind == PointerEvent::Kind::DoubleClick)
                events.emit(tray_event, pointer_payload(name, event));
        };
        auto created = TrayIcon::create(std::move(options));
        if (!created) return failed(call.key.text() + ": " + created.error().message);
        page_icons_.insert(name);
        return Json{{"rid", hand_out<TrayResource>(call, *created)}, {"id", name}};
    }

    // Only icons that pages made: the application's own is not theirs to change.
    std::shared_ptr<TrayIcon> page_icon(const std::string& id) {
        if (!page_icons_.contains(id)) return nullptr;
        auto icon = TrayIcon::find(id);
        if (!icon) page_icons_.erase(id);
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
        page_icons_.erase(*id);
        temp_dirs_.erase(*id);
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
        auto menu = held_or_none<MenuResource>(call, "menu", "menu");
        if (!menu) return menu.error();
        if (*menu && !(*menu)->node->holds_items()) return invalid_argument(call.key, "the tray's menu must be a menu or a submenu");
        (*icon)->set_menu(*menu ? (*menu)->node : nullptr);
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
        if (*path) temp_dirs_[(*icon)->id()] = **path;
        else temp_dirs_.erase((*icon)->id());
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
    ResourceTable& resources_;
    AppHandle app_;
    GtkWindows windows_;
    std::map<std::pair<std::string, const void*>, std::weak_ptr<Resource>> handed_out_;
    std::size_t swept_at_ = 64;
    std::uint64_t generated_ = 0;
    std::shared_ptr<MenuNode> app_menu_;
    gulong realize_hook_ = 0;
    std::set<std::string> page_icons_;
    std::map<std::string, std::string> temp_dirs_;
};

}  // namespace

void provide_menu_operations(Bridge& bridge, const AppHandle& app, GtkWindows windows) {
    // Lives as long as the bridge, which lives as long as the process.
    auto* facility = new MenuFacility(bridge, app, std::move(windows));
    facility->provide();
}

}  // namespace orvanta::shell
