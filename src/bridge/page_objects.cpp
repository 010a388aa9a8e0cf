/*
 * Reads the menu and image arguments of a page's call into the shell's own objects, and files new
 * images under ids in the resource table. Lookups go by the calling web view's label, so an id
 * counts only for the page that holds it. Each reader gives back either its value or the first
 * error it meets, which the next reader up passes on unchanged.
 */
#include "bridge/page_objects.hpp"

#include <algorithm>

namespace orvanta::shell {

Json image_answer(std::uint32_t rid, const Image& image) {
    return Json{{"rid", rid}, {"width", image.width}, {"height", image.height}};
}

std::uint32_t PageObjects::add_image(const std::string& web_view_label, std::shared_ptr<const Image> image) {
    return resources_.add(web_view_label, std::make_shared<ImageResource>(std::move(image)));
}

std::string PageObjects::wrong_kind(const char* name, std::uint32_t id, const Resource& found, const char* what) {
    const std::string kind(found.kind());
    // Position 0 means the kind starts with a vowel, giving for example "rid 7 is an image, not a
    // menu or menu item".
    const char* article = kind.find_first_of("aeiou") == 0 ? "an " : "a ";
    return std::string(name) + " " + std::to_string(id) + " is " + article + kind + ", not a " + what;
}

void PageObjects::sweep_handouts() {
    std::erase_if(handed_out_, [](const auto& entry) { return entry.second.expired(); });
    // hand_out sweeps again once the map outgrows twice this number: with 100 entries left that is
    // at 201, and the floor of 64 spares small maps until 129.
    swept_at_ = std::max<std::size_t>(64, handed_out_.size());
}

Arg<std::shared_ptr<MenuNode>> PageObjects::node(const Call& call, const char* name) const {
    auto resource = held<MenuResource>(call, name, "menu or menu item");
    if (!resource) return resource.error();
    return (*resource)->node;
}

Arg<std::shared_ptr<MenuNode>> PageObjects::container(const Call& call) const {
    auto menu = node(call);
    if (!menu) return menu;
    if (auto why = refuse_holding_items(**menu)) return invalid_argument(call.key, *why);
    return menu;
}

Arg<std::shared_ptr<const Image>> PageObjects::image_or_none(const Call& call, const char* name) const {
    auto resource = held_or_none<ImageResource>(call, name, "image");
    if (!resource) return resource.error();
    // A null pointer here is a success meaning no image was given, distinct from the error above.
    return *resource ? (*resource)->image : nullptr;
}

Arg<std::vector<std::shared_ptr<MenuNode>>> PageObjects::items(const Call& call) const {
    auto ids = argument<std::vector<std::uint32_t>>(call, "items");
    if (!ids) return ids.error();
    std::vector<std::shared_ptr<MenuNode>> found;
    for (auto id : *ids) {
        auto resource = resources_.find_as<MenuResource>(call.caller.web_view_label, id);
        if (!resource) return invalid_argument(call.key, "this page holds no menu item " + std::to_string(id));
        // Item by item, so that the first wrong one is the one named.
        if (auto why = refuse_listed_item(found, *resource->node)) return invalid_argument(call.key, *why);
        // Later ids are checked against this list, so only accepted items may join it.
        found.push_back(resource->node);
    }
    return found;
}

Arg<MenuItemOptions> PageObjects::item_options(const Call& call) const {
    MenuItemOptions options;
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
    options.text = std::move(*text);
    options.enabled = *enabled;
    options.checked = *checked;
    options.accelerator = std::move(*accelerator);
    options.icon = std::move(*icon);
    // An empty array still counts as listing items; null does not. The contains test must come
    // first, since a const Json may not be indexed by a missing key.
    options.lists_items = call.args.contains("items") && !call.args["items"].is_null();
    return options;
}

}  // namespace orvanta::shell
