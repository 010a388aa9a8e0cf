/*
 * Turns a page's request for a tray icon into TrayOptions and its pointer events into the payload
 * pages receive. Reading stops at the first bad argument, and an id is chosen only after every
 * argument has been read. The options' pointer handler closes the loop: it builds the payload
 * under that id and emits it through the event hub, which it holds by reference, so the hub must
 * outlive the options.
 */
#include "bridge/tray_model.hpp"

namespace orvanta::shell {

namespace {

constexpr const char* tray_event = "orvanta://tray";

}  // namespace

// Returns the reason for refusal, or nothing when the node can hold items.
std::optional<std::string> refuse_tray_menu(const MenuNode& menu) {
    if (!menu.holds_items()) return "the tray's menu must be a menu or a submenu";
    return std::nullopt;
}

Arg<std::shared_ptr<MenuNode>> tray_menu_or_none(const PageObjects& objects, const Call& call) {
    auto menu = objects.held_or_none<MenuResource>(call, "menu", "menu");
    if (!menu) return menu.error();
    // No menu is a valid answer, not an error: callers get a null node.
    if (!*menu) return std::shared_ptr<MenuNode>();
    if (auto why = refuse_tray_menu(*(*menu)->node)) return invalid_argument(call.key, *why);
    return (*menu)->node;
}

Arg<TrayOptions> read_tray_options(PageObjects& objects, EventHub& events, const Call& call,
                                   const std::function<bool(const std::string& id)>& id_in_use) {
    auto id = optional_argument<std::string>(call, "id");
    if (!id) return id.error();
    auto icon = objects.image_or_none(call, "icon");
    if (!icon) return icon.error();
    auto menu = tray_menu_or_none(objects, call);
    if (!menu) return menu.error();
    auto tooltip = optional_argument<std::string>(call, "tooltip");
    if (!tooltip) return tooltip.error();
    auto title = optional_argument<std::string>(call, "title");
    if (!title) return title.error();
    auto menu_on_left_click = optional_argument<bool>(call, "showMenuOnLeftClick");
    if (!menu_on_left_click) return menu_on_left_click.error();

    TrayOptions options;
    if (*id) {
        if (id->value().empty()) return invalid_argument(call.key, "the id must not be empty");
        if (id_in_use(**id))
            return invalid_argument(call.key, "a tray icon with the id \"" + **id + "\" exists already");
        options.id = **id;
    } else {
        // A page may already have chosen an id of the generated form, so draw again until one is
        // free.
        do options.id = objects.generated_id("tray-");
        while (id_in_use(options.id));
    }
    options.icon = *icon;
    options.menu = *menu;
    options.tooltip = *tooltip;
    options.title = *title;
    options.menu_on_left_click = menu_on_left_click->value_or(true);
    // The id is captured by value because `options` is moved or copied out of this function.
    options.on_pointer = [&events, name = options.id](const PointerEvent& event) {
        // Other kinds must stop here: the payload function labels everything that is not a double
        // click as "click".
        if (event.kind == PointerEvent::Kind::Click || event.kind == PointerEvent::Kind::DoubleClick)
            events.emit(tray_event, tray_pointer_payload(name, event));
    };
    return options;
}

Json tray_pointer_payload(const std::string& id, const PointerEvent& event) {
    const char* button = event.button == PointerButton::Left    ? "left"
                         : event.button == PointerButton::Right ? "right"
                                                                : "middle";
    Json payload{{"id", id}, {"button", button}};
    // A double click carries no "state"; only single clicks tell press from release.
    if (event.kind == PointerEvent::Kind::DoubleClick) {
        payload["kind"] = "doubleClick";
    } else {
        payload["kind"] = "click";
        payload["state"] = event.state == ButtonState::Pressed ? "pressed" : "released";
    }
    return payload;
}

void PageTrays::set_temp_dir(const std::string& id, std::optional<std::string> path) {
    // No path forgets the folder; an empty string would be stored as a path.
    if (path) temp_dirs_[id] = std::move(*path);
    else temp_dirs_.erase(id);
}

std::optional<std::string> PageTrays::temp_dir(const std::string& id) const {
    auto found = temp_dirs_.find(id);
    if (found == temp_dirs_.end()) return std::nullopt;
    return found->second;
}

}  // namespace orvanta::shell
