// Menus as data. One tree of items is the truth about a menu; every place the
// menu is shown (a window's menu bar, a pop-up, a tray icon's exported menu)
// draws it from the tree and redraws what changed when the tree says so, so a
// page that renames an item sees the new text everywhere at once.
//
// No toolkit types here. UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/image.hpp"

namespace orvanta::shell {

enum class MenuKind { Menu, Submenu, Item, Check, Separator, Icon };

std::string_view menu_kind_name(MenuKind kind);
std::optional<MenuKind> menu_kind_named(std::string_view name);

// What each kind is made of.
constexpr bool kind_holds_items(MenuKind kind) { return kind == MenuKind::Menu || kind == MenuKind::Submenu; }
constexpr bool kind_has_text(MenuKind kind) { return kind != MenuKind::Menu && kind != MenuKind::Separator; }
constexpr bool kind_takes_accelerator(MenuKind kind) {
    return kind == MenuKind::Item || kind == MenuKind::Check || kind == MenuKind::Icon;
}

// Where an item was chosen: the label of the window whose menu bar or pop-up
// held it; empty for a tray icon's menu.
struct MenuActivation {
    std::string window_label;
};

class MenuNode : public std::enable_shared_from_this<MenuNode> {
public:
    enum class Change { Properties, Children };
    // Told about changes of the node it listens on and of everything below it;
    // `origin` is the node that changed.
    using Listener = std::function<void(MenuNode& origin, Change change)>;
    using Action = std::function<void(MenuNode& item, const MenuActivation& where)>;

    static std::shared_ptr<MenuNode> create(MenuKind kind, std::string id);
    MenuNode(const MenuNode&) = delete;
    MenuNode& operator=(const MenuNode&) = delete;

    MenuKind kind() const { return kind_; }
    const std::string& id() const { return id_; }
    // Unique in the process and never 0, which exported menus use for their root.
    std::int32_t number() const { return number_; }

    bool holds_items() const { return kind_holds_items(kind_); }
    bool has_text() const { return kind_has_text(kind_); }
    bool can_be_disabled() const { return has_text(); }
    bool takes_accelerator() const { return kind_takes_accelerator(kind_); }
    // Whether choosing it does something (containers and separators only open or divide).
    bool can_be_chosen() const { return takes_accelerator(); }

    const std::string& text() const { return text_; }
    bool enabled() const { return enabled_; }
    bool checked() const { return checked_; }
    const std::optional<std::string>& accelerator() const { return accelerator_; }
    const std::shared_ptr<const Image>& icon() const { return icon_; }

    // Each setter tells the listeners only when the value really changes.
    void set_text(std::string text);
    void set_enabled(bool enabled);
    void set_checked(bool checked);
    void set_accelerator(std::optional<std::string> accelerator);
    void set_icon(std::shared_ptr<const Image> icon);

    const std::vector<std::shared_ptr<MenuNode>>& children() const { return children_; }
    // Why `item` cannot go into this node, or nothing when it can.
    std::optional<std::string> refuse_child(const MenuNode& item) const;
    // Puts items in at `position` (clamped to the end). Check each with
    // refuse_child first, and that they are distinct.
    void insert(std::size_t position, const std::vector<std::shared_ptr<MenuNode>>& items);
    // The item taken out, or nullptr when the position is past the end.
    std::shared_ptr<MenuNode> remove_at(std::size_t position);
    bool remove(const MenuNode& item);

    // The first node with this id below this one, depth first.
    std::shared_ptr<MenuNode> find(std::string_view id) const;
    // This node or the one below it with this number.
    std::shared_ptr<MenuNode> find_number(std::int32_t number);
    // Whether `node` is this node or somewhere below it.
    bool contains(const MenuNode& node) const;

    void set_action(Action action) { action_ = std::move(action); }
    // The user chose the item: a check item flips its mark, then the action runs.
    void activate(const MenuActivation& where);

    std::uint64_t listen(Listener listener);
    void unlisten(std::uint64_t token);

private:
    MenuNode(MenuKind kind, std::string id);
    void changed(Change change);
    void tell(MenuNode& origin, Change change, std::set<const MenuNode*>& told);
    void forget_parent(const MenuNode* parent);

    MenuKind kind_;
    std::string id_;
    std::int32_t number_;
    std::string text_;
    bool enabled_ = true;
    bool checked_ = false;
    std::optional<std::string> accelerator_;
    std::shared_ptr<const Image> icon_;
    std::vector<std::shared_ptr<MenuNode>> children_;
    std::vector<std::weak_ptr<MenuNode>> parents_;
    Action action_;
    std::uint64_t next_token_ = 1;
    std::map<std::uint64_t, std::shared_ptr<Listener>> listeners_;
};

// -- what a page may ask of the model ----------------------------------------
// Each check answers why a request is refused, in words for the page, or
// nothing when it may go ahead; the caller names the operation.

// What a page may give an item it creates; whatever is left out keeps the
// item's default.
struct MenuItemOptions {
    std::optional<std::string> text;
    std::optional<bool> enabled;
    std::optional<bool> checked;
    std::optional<std::string> accelerator;
    std::shared_ptr<const Image> icon;
    bool lists_items = false;  // the page named items to go in (checked on their own by refuse_items)
};

// Whether the platform's menus understand an accelerator's text.
using AcceleratorCheck = std::function<bool(const std::string& accelerator)>;

std::optional<std::string> refuse_options(MenuKind kind, const MenuItemOptions& options,
                                          const AcceleratorCheck& is_accelerator);
// The options that refuse_options let through, set on a new node.
void apply_options(MenuNode& node, const MenuItemOptions& options);

// Items as a page lists them to go into a menu together: distinct, and none a
// whole menu.
std::optional<std::string> refuse_items(const std::vector<std::shared_ptr<MenuNode>>& items);
// The same for one more item after `earlier` (which passed).
std::optional<std::string> refuse_listed_item(const std::vector<std::shared_ptr<MenuNode>>& earlier,
                                              const MenuNode& item);
// Where in a menu of `count` items a page may insert.
std::optional<std::string> refuse_position(std::int64_t position, std::size_t count);

// The properties a page reads or sets on an item it holds.
std::optional<std::string> refuse_holding_items(const MenuNode& node);
std::optional<std::string> refuse_text(const MenuNode& node);
std::optional<std::string> refuse_check_mark(const MenuNode& node);
std::optional<std::string> refuse_accelerator(const MenuNode& node);
std::optional<std::string> refuse_icon(const MenuNode& node);
std::optional<std::string> refuse_menu_bar(const MenuNode& node);
// For text the AcceleratorCheck turned down.
std::string not_an_accelerator(const std::string& accelerator);

}  // namespace orvanta::shell
