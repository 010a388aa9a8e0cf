// Images, menus and tray icons that pages build: the operations, their
// checks and the edits of the models; the toolkit's part comes through
// MenuToolkit.
#include "bridge/menu_facility.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "bridge/page_objects.hpp"
#include "config/base64.hpp"

namespace orvanta::shell {
namespace {

constexpr const char* menu_event = "orvanta://menu";

// Lets a page hold a tray icon by resource id. It shares ownership of the icon, so the resource
// can still be there after the icon was taken out of the tray; tray() checks for that on each use.
class TrayResource final : public Resource {
public:
    explicit TrayResource(std::shared_ptr<NativeTrayIcon> icon) : icon(std::move(icon)) {}
    std::string_view kind() const override { return "tray"; }
    std::shared_ptr<NativeTrayIcon> icon;
};

// Binds the operations to the bridge and carries them out. The registered handlers keep a plain
// pointer to this object, so it must not move or be destroyed while the bridge can still call
// them. Apart from decoding pictures, which is answered from a worker, each operation replies
// before its handler returns.
class MenuFacility {
public:
    MenuFacility(Bridge& bridge, AppHandle app, MenuToolkit toolkit)
        : bridge_(bridge), objects_(bridge.resources()), app_(std::move(app)), toolkit_(std::move(toolkit)) {}

    void provide() {
        provide_images();
        provide_menus();
        provide_trays();
    }

private:
    using Method = BridgeResult (MenuFacility::*)(const Call&);

    // For operations whose return value is the whole answer: the reply is sent as soon as the
    // method returns, so a slow method would hold up the calling thread. Operations that answer
    // later register with the bridge directly, as image.fromBytes does.
    void on(const char* facility, const char* operation, Method method) {
        bridge_.provide(facility, operation,
                        [this, method](const Call& call, Reply reply) { reply((this->*method)(call)); });
    }

    // The page's objects, as the core reads them from a call.
    template <class R, class T>
    std::uint32_t hand_out(const Call& call, const std::shared_ptr<T>& object) {
        // R is the resource type that wraps the object and must be named by the caller; T follows
        // from the pointer. The resource is handed out for the calling page, so the number
        // returned is meant for that page's later calls.
        return objects_.hand_out<R>(call, object);
    }
    // "rid" names the object an operation acts on. An operation that needs a second node passes
    // another name, as menu_remove does with "item".
    Arg<std::shared_ptr<MenuNode>> node(const Call& call, const char* name = "rid") {
        return objects_.node(call, name);
    }
    Arg<std::shared_ptr<MenuNode>> container(const Call& call) { return objects_.container(call); }
    Arg<std::shared_ptr<const Image>> image_or_none(const Call& call, const char* name) {
        return objects_.image_or_none(call, name);
    }

    // Finds the icon for the tray setters. Removing an icon by id leaves the resources that name
    // it in place, so a page may still send a valid rid for an icon that is gone. That case is
    // refused here, which is why the setters do not test for it themselves.
    Arg<std::shared_ptr<NativeTrayIcon>> tray(const Call& call) {
        auto resource = objects_.held<TrayResource>(call, "rid", "tray icon");
        if (!resource) return resource.error();
        if ((*resource)->icon->removed())
            return invalid_argument(call.key, "the tray icon \"" + (*resource)->icon->id() + "\" was removed");
        return (*resource)->icon;
    }

    // Builds a node for a page. Only kinds that can be chosen get an action; the others stay
    // without one. The action refers to the bridge's events, so the bridge must outlive the nodes
    // made here.
    std::shared_ptr<MenuNode> page_node(MenuKind kind, std::string id) {
        auto node = MenuNode::create(kind, std::move(id));
        if (node->can_be_chosen())
            node->set_action([&events = bridge_.events()](MenuNode& item, const MenuActivation&) {
                // The id is all the page learns about the choice, so two items created with the
                // same id cannot be told apart by the event.
                events.emit(menu_event, Json{{"id", item.id()}});
            });
        return node;
    }

    // -- image ---------------------------------------------------------------------------
    void provide_images() {
        // The argument is checked and its Base64 decoded within the call, so a bad argument is
        // answered without starting a task. Only the picture decoding goes to the worker.
        bridge_.provide("image", "fromBytes", [this](const Call& call, Reply reply) {
            auto text = argument<std::string>(call, "bytes");
            if (!text) return reply(text.error());
            auto bytes = decode_page_base64(*text);
            if (!bytes) return reply(invalid_argument(call.key, "argument \"bytes\" is not Base64"));
            // The task owns the bytes and a copy of the decoder, because the call is only a
            // reference and may be gone by the time the worker runs.
            decode_later(
                call,
                [decode = toolkit_.decode_image, bytes = std::move(*bytes)]() -> ImageResult<Image> {
                    return decode(bytes);
                },
                std::move(reply));
        });
        // Only the text of the path is judged within the call. The file is looked at and read on
        // the worker, where a slow disk does not hold up the caller. A relative path is therefore
        // an invalid argument, while a missing file comes back later as a failure.
        bridge_.provide("image", "fromPath", [this](const Call& call, Reply reply) {
            auto path = argument<std::string>(call, "path");
            if (!path) return reply(path.error());
            if (auto why = refuse_image_path(*path)) return reply(invalid_argument(call.key, *why));
            decode_later(
                call,
                [decode = toolkit_.decode_image, path = *path]() -> ImageResult<Image> {
                    auto bytes = read_image_file(path);
                    if (!bytes) return bytes.error();
                    return decode(*bytes);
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
        // Both callbacks hold their own copy of the reply. The first answers when decoding ends,
        // whether with a picture or a reason; the second answers when an error escapes the work,
        // so the page is not left waiting. The key and the web view label are copied, since the
        // call may not outlast this function.
        run_task(
            app_.tasks(), call.key.text(),
            [this, key = call.key, web_view = call.caller.web_view_label, decode = std::move(decode), reply] {
                auto image = decode();
                if (!image) return reply(failed(key.text() + ": " + image.error()));
                // The pixels are moved out of the result here, so the answer has to take its
                // details from the shared picture and not from the emptied one.
                auto shared = std::make_shared<const Image>(std::move(*image));
                reply(image_answer(objects_.add_image(web_view, shared), *shared));
            },
            [key = call.key, reply](const std::string& error) { reply(failed(key.text() + ": " + error)); });
    }

    // Needs no toolkit decoder, since the pixels arrive ready to use, and so it answers within the
    // call. Arguments are read in turn, and the first bad one is the one reported. Wrong sizes and
    // bad Base64 both come back as invalid arguments.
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

    // The answer is Base64 again, in the form that fromRgba accepts, and about a third longer than
    // the pixels: a 1024 × 1024 picture holds 4 MiB and gives about 5.3 MiB of text.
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

    // Reads the kind first, because the options are judged against it, and the children only after
    // the options have passed. The node is created last, so a refused call returns before there is
    // a node to hand out.
    BridgeResult menu_create(const Call& call) {
        auto kind_text = argument<std::string>(call, "kind");
        if (!kind_text) return kind_text.error();
        auto kind = menu_kind_named(*kind_text);
        if (!kind) return invalid_argument(call.key, "unknown kind \"" + *kind_text + "\"");
        auto id = optional_argument<std::string>(call, "id");
        if (!id) return id.error();
        auto options = objects_.item_options(call);
        if (!options) return options.error();
        if (auto why = refuse_options(*kind, *options, toolkit_.is_accelerator)) return invalid_argument(call.key, *why);
        std::vector<std::shared_ptr<MenuNode>> children;
        // Without listed items the vector stays empty, and the insert below adds nothing.
        if (options->lists_items) {
            auto listed = objects_.items(call);
            if (!listed) return listed.error();
            children = std::move(*listed);
        }

        // The outer result was checked above; the inner optional tells whether the page chose an
        // id. If not, one is generated with the prefix "menu-". The answer includes the id, so the
        // page learns it either way.
        auto node = page_node(*kind, *id ? **id : generated_id("menu-"));
        apply_options(*node, *options);
        node->insert(0, children);
        return Json{{"rid", hand_out<MenuResource>(call, node)}, {"id", node->id()}};
    }

    // File, Edit and Window, as a desktop application usually has them. They
    // act for the user, on the window the menu is in (the active window for a
    // tray menu); they send the pages nothing.
    BridgeResult menu_create_default(const Call& call) {
        // Uses MenuNode::create and not page_node, since page_node would attach the action that
        // emits the menu event. A null accelerator leaves the item without a shortcut.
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
        // Separators get generated ids, unlike the items and submenus, whose ids are fixed. Two
        // default menus therefore both contain an item "copy", while their separators draw fresh
        // ids from the generator.
        auto separator = [this] { return MenuNode::create(MenuKind::Separator, generated_id("separator-")); };
        // The id does double duty: it identifies the item and is also the command name given to
        // the toolkit. Choosing "select-all" calls the window command with "select-all", so
        // renaming an id here also changes the command that is sent. The command is copied into
        // the action, which outlives this call.
        auto on_window = [command = toolkit_.window_command](const char* id, const char* text,
                                                            const char* accelerator) {
            auto node = MenuNode::create(MenuKind::Item, id);
            node->set_text(text);
            if (accelerator) node->set_accelerator(std::string(accelerator));
            node->set_action([command, name = std::string(id)](MenuNode&, const MenuActivation& where) {
                command(name, where);
            });
            return node;
        };
        // Copied so that the Quit action owns its handle and does not depend on this function's
        // locals.
        AppHandle app = app_;
        auto menu = MenuNode::create(MenuKind::Menu, generated_id("default-menu-"));
        menu->insert(0, {
                            submenu("file", "File",
                                    {item("quit", "Quit", "<Control>q",
                                          [app](MenuNode&, const MenuActivation&) {
                                              // The normal way out, so the server is stopped too.
                                              app.request_exit(0);
                                          })}),
                            submenu("edit", "Edit",
                                    {on_window("undo", "Undo", "<Control>z"),
                                     on_window("redo", "Redo", "<Control><Shift>z"), separator(),
                                     on_window("cut", "Cut", "<Control>x"), on_window("copy", "Copy", "<Control>c"),
                                     on_window("paste", "Paste", "<Control>v"), separator(),
                                     on_window("select-all", "Select All", "<Control>a")}),
                            submenu("window", "Window",
                                    {on_window("minimize", "Minimize", "<Control>m"),
                                     on_window("maximize", "Maximize", nullptr)}),
                        });
        return Json{{"rid", hand_out<MenuResource>(call, menu)}, {"id", menu->id()}};
    }

    // The window a call names in `name`, or the caller's; the error when
    // there is no such window.
    Arg<std::string> named_window(const Call& call, const char* name) {
        // A missing name is not an error, but a name that cannot be read as text is; only the
        // second returns here. The caller's own label then fills the gap and goes through the same
        // lookup as a name the page supplied.
        auto label = optional_argument<std::string>(call, name);
        if (!label) return label.error();
        std::string wanted = label->value_or(call.caller.window_label);
        if (!toolkit_.has_window(wanted)) return invalid_argument(call.key, "no window labelled \"" + wanted + "\"");
        return wanted;
    }

    // Shared by append, prepend and insert. An empty position means that the page supplies it in
    // the call. The items are read and checked before the menu is touched.
    BridgeResult put_items(const Call& call, std::optional<std::size_t> position) {
        auto menu = container(call);
        if (!menu) return menu.error();
        auto listed = objects_.items(call);
        if (!listed) return listed.error();
        // Every item is checked before the first is inserted, so a list with one unfit item leaves
        // the menu as it was and is not added in part.
        for (const auto& item : *listed)
            if (auto why = (*menu)->refuse_child(*item)) return invalid_argument(call.key, *why);
        const std::size_t count = (*menu)->children().size();
        if (!position) {
            // Read as a signed number so that -1 reaches refuse_position as -1. Read as unsigned,
            // it could turn into a huge index that the clamp below would quietly treat as an
            // append.
            auto wanted = argument<std::int64_t>(call, "position");
            if (!wanted) return wanted.error();
            if (auto why = refuse_position(*wanted, count)) return invalid_argument(call.key, *why);
            position = std::size_t(*wanted);
        }
        (*menu)->insert(std::min(*position, count), *listed);
        return Json(nullptr);
    }

    // The largest index stands for the end, and put_items lowers it to the number of children.
    // With three children the items go in at index 3, after the last one, and the page needs no
    // position argument.
    BridgeResult menu_append(const Call& call) { return put_items(call, std::numeric_limits<std::size_t>::max()); }
    BridgeResult menu_prepend(const Call& call) { return put_items(call, 0); }
    BridgeResult menu_insert(const Call& call) { return put_items(call, std::nullopt); }

    // The item must be in this very menu. Naming one that is not there is an invalid argument,
    // whereas removeAt answers null when it removes nothing.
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
        // Must come before the cast: -1 as a std::size_t would be the largest index there is. A
        // negative position gets the same null answer as one where nothing was removed.
        if (*position < 0) return Json(nullptr);
        auto removed = (*menu)->remove_at(std::size_t(*position));
        if (!removed) return Json(nullptr);
        // The removed node is handed out again, so the page can keep using it or put it into
        // another menu. The answer is the bare rid, without the id that create adds.
        return hand_out<MenuResource>(call, removed);
    }

    // Each child is handed out to the calling page, in menu order, so the page can act on items it
    // holds no rid for. The kind is included so that it can tell a submenu from a plain item
    // without another call. An empty menu gives an empty array.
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

    // An unknown id is answered with null and not an error, so a page can use this to test whether
    // an item exists. A missing "id" argument is still an error.
    BridgeResult menu_get(const Call& call) {
        auto menu = container(call);
        if (!menu) return menu.error();
        auto id = argument<std::string>(call, "id");
        if (!id) return id.error();
        auto found = (*menu)->find(*id);
        if (!found) return Json(nullptr);
        return hand_out<MenuResource>(call, found);
    }

    // Checks the menu, the window and the point before asking the toolkit to show anything. A
    // window that does not exist is an invalid argument; one that exists but is hidden is a
    // failure, since the same call may work once it is shown.
    BridgeResult menu_popup(const Call& call) {
        auto menu = container(call);
        if (!menu) return menu.error();
        auto window = named_window(call, "window");
        if (!window) return window.error();
        std::optional<MenuPoint> at;
        // Leaving "at" out and sending null mean the same: no point is passed, and the place is
        // left to the toolkit. Anything else must be an object with numeric x and y.
        if (auto point = call.args.find("at"); point != call.args.end() && !point->is_null()) {
            if (!point->is_object() || !point->contains("x") || !point->contains("y") || !(*point)["x"].is_number() ||
                !(*point)["y"].is_number())
                return invalid_argument(call.key, "argument \"at\" must be {x, y}");
            // Clamped before the conversion, because turning a double that does not fit into an
            // int is undefined behaviour. 3e9 becomes 1000000, and 12.7 is cut to 12.
            auto coordinate = [](const Json& value) { return int(std::clamp(value.get<double>(), -1e6, 1e6)); };
            at = MenuPoint{coordinate((*point)["x"]), coordinate((*point)["y"])};
        }
        if (!toolkit_.window_shown(*window))
            return failed(call.key.text() + ": the window \"" + *window + "\" is not shown");
        if (!toolkit_.popup(*menu, *window, at)) return failed(call.key.text() + ": the menu could not be shown");
        return Json(nullptr);
    }

    // The item named by "rid", when `refuse` lets it through.
    Arg<std::shared_ptr<MenuNode>> node_if(const Call& call, std::optional<std::string> (*refuse)(const MenuNode&)) {
        // The check returns a reason to refuse, or nothing to accept. It is a plain function
        // pointer, so a lambda that captures state cannot be passed. A failed lookup is returned
        // unchanged, before the check could dereference it.
        auto item = node(call);
        if (!item) return item;
        if (auto why = refuse(**item)) return invalid_argument(call.key, *why);
        return item;
    }
    // Also guards isEnabled and setEnabled, so a kind that refuse_text turns away has no enabled
    // state for pages either.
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
        // The item arrives with its check already made but its error not yet looked at, so callers
        // can pass the lookup straight in. A bad item is reported before the value is read.
        if (!item) return item.error();
        // T is the setter's parameter type. Decaying it gives a plain value type to read from the
        // call, even for a setter that takes a const reference.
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

    // Here the value may be left out: an empty accelerator skips the syntax check and is set as it
    // is, which clears the shortcut. That is why this does not go through set_item, which demands
    // a value. The toolkit decides what counts as an accelerator.
    BridgeResult menu_set_accelerator(const Call& call) {
        auto item = node_if(call, refuse_accelerator);
        if (!item) return item.error();
        auto accelerator = optional_argument<std::string>(call, "accelerator");
        if (!accelerator) return accelerator.error();
        if (*accelerator && !toolkit_.is_accelerator(**accelerator))
            return invalid_argument(call.key, not_an_accelerator(**accelerator));
        (*item)->set_accelerator(*accelerator);
        return Json(nullptr);
    }

    // Asks first whether this kind of item can carry an icon, then looks up the picture. Only a
    // failed lookup stops the call; the pointer it yields is passed to the item unchanged.
    BridgeResult menu_set_icon(const Call& call) {
        auto item = node_if(call, refuse_icon);
        if (!item) return item.error();
        auto icon = image_or_none(call, "icon");
        if (!icon) return icon.error();
        (*item)->set_icon(*icon);
        return Json(nullptr);
    }

    Arg<std::shared_ptr<MenuNode>> whole_menu(const Call& call) { return node_if(call, refuse_menu_bar); }

    // Turns a replaced menu into the answer: null when there was none, otherwise a rid for the
    // page making this call. That page may not be the one that set the earlier menu, so it could
    // not be expected to hold a rid already.
    Json previous(const Call& call, const std::shared_ptr<MenuNode>& menu) {
        if (!menu) return nullptr;
        return hand_out<MenuResource>(call, menu);
    }

    // Linux and Windows have no global menu bar: the application menu is the
    // menu bar of every window, and of every window made later.
    BridgeResult menu_set_as_app_menu(const Call& call) {
        auto menu = whole_menu(call);
        if (!menu) return menu.error();
        // Keeps the old menu alive past the assignment below, which may drop the last other
        // reference to it. Without this copy there would be nothing left to hand back.
        auto before = app_menu_;
        app_menu_ = *menu;
        toolkit_.set_app_menu(app_menu_);
        return previous(call, before);
    }

    // Unlike the application menu, the replaced menu comes from the toolkit, and nothing is
    // recorded here. The window is checked first, so the toolkit is only asked about a label it
    // has just confirmed.
    BridgeResult menu_set_as_window_menu(const Call& call) {
        auto menu = whole_menu(call);
        if (!menu) return menu.error();
        auto window = named_window(call, "window");
        if (!window) return window.error();
        return previous(call, toolkit_.set_window_menu(*window, *menu));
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

    // Reads and checks the options first, then creates the icon. The id is recorded as a page's
    // own only once creation has succeeded, so a failed attempt does not give pages a claim on
    // that id.
    BridgeResult tray_create(const Call& call) {
        auto options = read_tray_options(objects_, bridge_.events(), call, toolkit_.tray_id_in_use);
        if (!options) return options.error();
        // Copied now because the options are moved into the toolkit on the next line, and the id
        // is needed afterwards for the record and the answer.
        const std::string name = options->id;
        auto created = toolkit_.create_tray(std::move(*options));
        if (!created) return failed(call.key.text() + ": " + created.error().message);
        page_trays_.add(name);
        return Json{{"rid", hand_out<TrayResource>(call, *created)}, {"id", name}};
    }

    // Only icons that pages made: the application's own is not theirs to change.
    std::shared_ptr<NativeTrayIcon> page_icon(const std::string& id) {
        // An id that no page created and an icon that has since disappeared both give null. In the
        // second case the stale id is dropped as well, so it no longer counts as a page's own.
        if (!page_trays_.contains(id)) return nullptr;
        auto icon = toolkit_.find_tray(id);
        if (!icon) page_trays_.forget(id);
        return icon;
    }

    // An icon of the application itself gets the same null as an unknown id, so the answer does
    // not reveal that it exists.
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
        // No such icon is a plain false and not an error, so removing the same id twice gives true
        // and then false.
        if (!icon) return false;
        icon->remove();
        // If the id stayed on record, an icon the application later made under the same id could
        // pass for a page's own.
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

    // The menu argument goes through a check of its own, shared with the page objects, before the
    // icon is changed. A refused menu therefore leaves the icon's present menu in place.
    BridgeResult tray_set_menu(const Call& call) {
        auto icon = tray(call);
        if (!icon) return icon.error();
        auto menu = tray_menu_or_none(objects_, call);
        if (!menu) return menu.error();
        (*icon)->set_menu(*menu);
        return Json(nullptr);
    }

    // The setter is a template argument, so tooltip and title share one body and differ only in
    // the setter and the argument name. A missing text is not an error: the empty optional goes to
    // the setter, which is how a page asks for no text.
    template <void (NativeTrayIcon::*Set)(std::optional<std::string>)>
    BridgeResult tray_set_text(const Call& call, const char* name) {
        auto icon = tray(call);
        if (!icon) return icon.error();
        auto text = optional_argument<std::string>(call, name);
        if (!text) return text.error();
        ((**icon).*Set)(*text);
        return Json(nullptr);
    }

    BridgeResult tray_set_tooltip(const Call& call) {
        return tray_set_text<&NativeTrayIcon::set_tooltip>(call, "tooltip");
    }
    BridgeResult tray_set_title(const Call& call) { return tray_set_text<&NativeTrayIcon::set_title>(call, "title"); }

    // The value is required here, unlike the texts, so leaving it out is an error and changes
    // nothing. A hidden icon is not removed: its rid and its id stay in use.
    BridgeResult tray_set_visible(const Call& call) {
        auto icon = tray(call);
        if (!icon) return icon.error();
        auto visible = argument<bool>(call, "visible");
        if (!visible) return visible.error();
        (*icon)->set_visible(*visible);
        return Json(nullptr);
    }

    // Icons travel as pixels (over D-Bus to a panel) or as handles (to the
    // notification area); no icon file is ever written, so the folder is
    // only recorded.
    BridgeResult tray_set_temp_dir_path(const Call& call) {
        auto icon = tray(call);
        if (!icon) return icon.error();
        auto path = optional_argument<std::string>(call, "path");
        if (!path) return path.error();
        // Stored with the page's icons under the icon's id and not passed to the icon. The call
        // still needs an icon that has not been removed, as the other setters do.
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

    // Held by reference, so the bridge must outlive this object. The actions of page-built items
    // also reach the bridge's events through it.
    Bridge& bridge_;
    PageObjects objects_;
    AppHandle app_;
    MenuToolkit toolkit_;
    // The menu last set as application menu. It is null until the first setAsAppMenu, which
    // therefore answers null; after that each call answers with the menu it replaced.
    std::shared_ptr<MenuNode> app_menu_;
    // The ids of icons that pages created, with any folder recorded for them. Lookup and removal
    // by id consult this before the toolkit, which also knows icons that are not the pages' own.
    PageTrays page_trays_;
};

}  // namespace

// The facility is never deleted, because the handlers it registers keep a plain pointer to it.
// Construction alone registers nothing; the operations exist only once provide() has run. The
// application menu and the record of page icons live in this one object, so a second call would
// start with separate, empty ones.
void provide_menu_facility(Bridge& bridge, const AppHandle& app, MenuToolkit toolkit) {
    // Lives as long as the bridge, which lives as long as the process.
    auto* facility = new MenuFacility(bridge, app, std::move(toolkit));
    facility->provide();
}

}  // namespace orvanta::shell
