/*
 * Keeps a page's menus as a graph of shared nodes and decides which edits of it are allowed. A
 * parent owns its children through shared pointers and each child points back weakly, so one item
 * can sit in several menus without an ownership cycle. Every edit that changes something ends in a
 * notice that climbs from the edited node through its parents, so a listener on a top menu hears
 * of changes anywhere below it. The edits themselves do not check their arguments: the refuse
 * functions do that and must be called first, answering either nothing or the reason for the
 * refusal.
 */
#include "bridge/menu_model.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace orvanta::shell {

namespace {

constexpr std::array<std::pair<MenuKind, std::string_view>, 6> kind_names{{
    {MenuKind::Menu, "menu"},
    {MenuKind::Submenu, "submenu"},
    {MenuKind::Item, "item"},
    {MenuKind::Check, "check"},
    {MenuKind::Separator, "separator"},
    {MenuKind::Icon, "icon"},
}};

// Counts up before returning, so the first node gets 1 and 0 is not a node's number. The counter
// is shared by all nodes and has no lock.
std::int32_t next_number() {
    static std::int32_t last = 0;  // UI thread only
    return ++last;
}

}  // namespace

std::string_view menu_kind_name(MenuKind kind) {
    for (const auto& [known, name] : kind_names)
        if (known == kind) return name;
    // Reached only for a value that has no row in the table.
    return "item";
}

std::optional<MenuKind> menu_kind_named(std::string_view name) {
    for (const auto& [kind, known] : kind_names)
        if (known == name) return kind;
    return std::nullopt;
}

MenuNode::MenuNode(MenuKind kind, std::string id) : kind_(kind), id_(std::move(id)), number_(next_number()) {}

// Nodes must be owned by a shared_ptr from the start, because insert, activate and change notices
// all take shared or weak pointers to the node itself.
std::shared_ptr<MenuNode> MenuNode::create(MenuKind kind, std::string id) {
    return std::shared_ptr<MenuNode>(new MenuNode(kind, std::move(id)));
}

void MenuNode::set_text(std::string text) {
    // Setting the value already held tells no listener, which also ends the loop if a listener
    // writes the same value back.
    if (text == text_) return;
    text_ = std::move(text);
    changed(Change::Properties);
}

void MenuNode::set_enabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    changed(Change::Properties);
}

void MenuNode::set_checked(bool checked) {
    if (checked == checked_) return;
    checked_ = checked;
    changed(Change::Properties);
}

void MenuNode::set_accelerator(std::optional<std::string> accelerator) {
    if (accelerator == accelerator_) return;
    accelerator_ = std::move(accelerator);
    changed(Change::Properties);
}

void MenuNode::set_icon(std::shared_ptr<const Image> icon) {
    // Compares pointers, not pixels: an equal picture in another Image object counts as a change.
    if (icon == icon_) return;
    icon_ = std::move(icon);
    changed(Change::Properties);
}

std::optional<std::string> MenuNode::refuse_child(const MenuNode& item) const {
    if (!holds_items()) return "only a menu or a submenu holds items";
    if (item.kind_ == MenuKind::Menu) return "a menu cannot be an item; use a submenu";
    if (std::any_of(children_.begin(), children_.end(), [&](const auto& child) { return child.get() == &item; }))
        return "the item is already in this menu";
    // A submenu inside itself would make every renderer recurse for ever.
    if (item.contains(*this)) return "a submenu cannot contain itself";
    return std::nullopt;
}

// Expects items that refuse_child has passed. A position past the end appends: 9 in a menu of
// three becomes 3. The whole batch is linked both ways before one single notice goes out, so
// listeners never see it half inserted.
void MenuNode::insert(std::size_t position, const std::vector<std::shared_ptr<MenuNode>>& items) {
    if (items.empty()) return;
    position = std::min(position, children_.size());
    children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(position), items.begin(), items.end());
    for (const auto& item : items) item->parents_.push_back(weak_from_this());
    changed(Change::Children);
}

std::shared_ptr<MenuNode> MenuNode::remove_at(std::size_t position) {
    if (position >= children_.size()) return nullptr;
    // Copied before the erase, which may drop the last other reference to the item.
    auto item = children_[position];
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(position));
    item->forget_parent(this);
    changed(Change::Children);
    return item;
}

bool MenuNode::remove(const MenuNode& item) {
    auto found =
        std::find_if(children_.begin(), children_.end(), [&](const auto& child) { return child.get() == &item; });
    if (found == children_.end()) return false;
    remove_at(static_cast<std::size_t>(found - children_.begin()));
    return true;
}

// Sweeps out parents that no longer exist along with the given one.
void MenuNode::forget_parent(const MenuNode* parent) {
    std::erase_if(parents_, [parent](const std::weak_ptr<MenuNode>& held) {
        auto live = held.lock();
        return !live || live.get() == parent;
    });
}

// Searches depth first, and the first match wins if ids repeat. The node it is called on is not
// tested, unlike in find_number.
std::shared_ptr<MenuNode> MenuNode::find(std::string_view id) const {
    for (const auto& child : children_) {
        if (child->id_ == id) return child;
        if (auto below = child->find(id)) return below;
    }
    return nullptr;
}

std::shared_ptr<MenuNode> MenuNode::find_number(std::int32_t number) {
    if (number_ == number) return shared_from_this();
    for (const auto& child : children_)
        if (auto found = child->find_number(number)) return found;
    return nullptr;
}

bool MenuNode::contains(const MenuNode& node) const {
    if (this == &node) return true;
    return std::any_of(children_.begin(), children_.end(), [&](const auto& child) { return child->contains(node); });
}

void MenuNode::activate(const MenuActivation& where) {
    auto keep = shared_from_this();  // the action may drop the last other reference
    // The mark flips, and listeners hear of it, before the action runs, so the action reads the
    // new state.
    if (kind_ == MenuKind::Check) set_checked(!checked_);
    if (action_) action_(*this, where);
}

std::uint64_t MenuNode::listen(Listener listener) {
    const auto token = next_token_++;
    // Held by shared pointer so that a listener which unlistens itself during its own call is not
    // destroyed while running: tell holds a second reference.
    listeners_[token] = std::make_shared<Listener>(std::move(listener));
    return token;
}

void MenuNode::unlisten(std::uint64_t token) { listeners_.erase(token); }

void MenuNode::changed(Change change) {
    // Keeps the origin alive for the whole climb, even if a listener drops the last other
    // reference to it.
    auto keep = shared_from_this();
    std::set<const MenuNode*> told;
    tell(*this, change, told);
}

// Up through every menu that holds this node, each told once even where an
// item sits in several submenus of one menu.
void MenuNode::tell(MenuNode& origin, Change change, std::set<const MenuNode*>& told) {
    // With an item in submenus A and B of one menu, the climb through A tells the menu; the climb
    // through B then finds it in the set and stops.
    if (!told.insert(this).second) return;
    auto keep = shared_from_this();
    // A listener may stop listening, or start, while being told.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Listener>>> current(listeners_.begin(), listeners_.end());
    // Walks the copy but checks the live map: a listener removed midway is skipped, and one added
    // midway waits for the next change.
    for (auto& [token, listener] : current)
        if (listeners_.contains(token)) (*listener)(origin, change);
    // Gathered only after this node's own listeners ran, so their edits to its parents count. The
    // strong copies keep the loop valid if a listener further up removes the item.
    std::vector<std::shared_ptr<MenuNode>> parents;
    for (const auto& parent : parents_)
        if (auto live = parent.lock()) parents.push_back(std::move(live));
    for (const auto& parent : parents) parent->tell(origin, change, told);
}

}  // namespace orvanta::shell

namespace orvanta::shell {

namespace {

std::string a_kind(MenuKind kind) { return "a " + std::string(menu_kind_name(kind)); }

}  // namespace

// Answers the first reason found, or nothing if every option present suits the kind. Call it
// before apply_options, which checks nothing.
std::optional<std::string> refuse_options(MenuKind kind, const MenuItemOptions& options,
                                          const AcceleratorCheck& is_accelerator) {
    if (options.text && !kind_has_text(kind)) return a_kind(kind) + " has no text";
    if (options.enabled && !kind_has_text(kind)) return a_kind(kind) + " cannot be disabled";
    if (options.checked && kind != MenuKind::Check) return "only a check item has a check mark";
    if (options.accelerator) {
        if (!kind_takes_accelerator(kind)) return a_kind(kind) + " has no accelerator";
        // Without a checker, every accelerator is refused.
        if (!is_accelerator || !is_accelerator(*options.accelerator)) return not_an_accelerator(*options.accelerator);
    }
    if (options.icon && kind != MenuKind::Icon) return "only an icon item has an icon";
    if (options.lists_items && !kind_holds_items(kind)) return "only a menu or a submenu holds items";
    return std::nullopt;
}

// Absent options leave the node's values alone, so this cannot clear an accelerator or an icon.
// Each value that differs sends its own notice: a new text and a new enabled state make two.
void apply_options(MenuNode& node, const MenuItemOptions& options) {
    if (options.text) node.set_text(*options.text);
    if (options.enabled) node.set_enabled(*options.enabled);
    if (options.checked) node.set_checked(*options.checked);
    if (options.accelerator) node.set_accelerator(options.accelerator);
    if (options.icon) node.set_icon(options.icon);
}

// Compares nodes by identity, so two different items with the same id both pass.
std::optional<std::string> refuse_listed_item(const std::vector<std::shared_ptr<MenuNode>>& earlier,
                                              const MenuNode& item) {
    if (item.kind() == MenuKind::Menu) return "a menu cannot be an item; use a submenu";
    if (std::any_of(earlier.begin(), earlier.end(), [&](const auto& listed) { return listed.get() == &item; }))
        return "an item is listed twice";
    return std::nullopt;
}

// Checks the list only against itself, and its entries must not be null. Whether an item is
// already in the target menu is for refuse_child to say.
std::optional<std::string> refuse_items(const std::vector<std::shared_ptr<MenuNode>>& items) {
    std::vector<std::shared_ptr<MenuNode>> earlier;
    for (const auto& item : items) {
        if (auto why = refuse_listed_item(earlier, *item)) return why;
        earlier.push_back(item);
    }
    return std::nullopt;
}

// The count itself is allowed, as the place after the last item: with three items 0 to 3 pass,
// while -1 and 4 are refused. The sign is tested before the cast to unsigned.
std::optional<std::string> refuse_position(std::int64_t position, std::size_t count) {
    if (position < 0 || std::uint64_t(position) > count)
        return "position " + std::to_string(position) + " is outside 0.." + std::to_string(count);
    return std::nullopt;
}

std::optional<std::string> refuse_holding_items(const MenuNode& node) {
    if (!node.holds_items()) return "only a menu or a submenu holds items";
    return std::nullopt;
}

std::optional<std::string> refuse_text(const MenuNode& node) {
    if (!node.has_text()) return a_kind(node.kind()) + " has no text";
    return std::nullopt;
}

std::optional<std::string> refuse_check_mark(const MenuNode& node) {
    if (node.kind() != MenuKind::Check) return "only a check item has a check mark";
    return std::nullopt;
}

std::optional<std::string> refuse_accelerator(const MenuNode& node) {
    if (!node.takes_accelerator()) return a_kind(node.kind()) + " has no accelerator";
    return std::nullopt;
}

std::optional<std::string> refuse_icon(const MenuNode& node) {
    if (node.kind() != MenuKind::Icon) return "only an icon item has an icon";
    return std::nullopt;
}

std::optional<std::string> refuse_menu_bar(const MenuNode& node) {
    if (node.kind() != MenuKind::Menu) return "only a menu (not a submenu or an item) can be a menu bar";
    return std::nullopt;
}

std::string not_an_accelerator(const std::string& accelerator) {
    return "\"" + accelerator + "\" is not an accelerator (GTK syntax, e.g. <Control>q)";
}

}  // namespace orvanta::shell
