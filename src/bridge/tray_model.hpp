// Notification-area icons as the core sees them: what one is made of, and
// what pages may ask for. A backend puts the icon up and reports clicks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "bridge/page_objects.hpp"
#include "shell/shell.hpp"

namespace orvanta::shell {

struct TrayOptions {
    std::string id;
    std::shared_ptr<const Image> icon;  // none: an empty image
    std::shared_ptr<MenuNode> menu;     // none: no menu
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    // A left click opens the menu (and is still reported); otherwise only
    // the right button does.
    bool menu_on_left_click = true;
    // The owner acts on a left click itself, besides any menu. Hosts
    // that read ItemIsMenu open the menu on a left click and then never
    // send the click (Activate), so such an item does not say it: hosts
    // send Activate, and the item opens its menu there itself.
    bool left_click_wanted = false;
    std::function<void(const PointerEvent&)> on_pointer;
};

std::optional<std::string> refuse_tray_menu(const MenuNode& menu);

// The options of "tray.create", with the id the page gave or one that
// `id_in_use` does not know. Clicks are reported as "orvanta://tray" events.
Arg<TrayOptions> read_tray_options(PageObjects& objects, EventHub& events, const Call& call,
                                   const std::function<bool(const std::string& id)>& id_in_use);
// The menu argument of a tray operation: a menu or a submenu, or none.
Arg<std::shared_ptr<MenuNode>> tray_menu_or_none(const PageObjects& objects, const Call& call);

// What pages learn of a click on their icon.
Json tray_pointer_payload(const std::string& id, const PointerEvent& event);

// The icons pages made, by id (the application's own is not theirs to
// change), and the folder each page named for icon files.
class PageTrays {
public:
    void add(const std::string& id) { ids_.insert(id); }
    bool contains(const std::string& id) const { return ids_.contains(id); }
    void forget(const std::string& id) {
        ids_.erase(id);
        temp_dirs_.erase(id);
    }
    void set_temp_dir(const std::string& id, std::optional<std::string> path);
    std::optional<std::string> temp_dir(const std::string& id) const;

private:
    std::set<std::string> ids_;
    std::map<std::string, std::string> temp_dirs_;
};

}  // namespace orvanta::shell
