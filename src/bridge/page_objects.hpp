// The images and menus that pages build, as the pages hold them: by resource
// id, each page with its own ids. The objects themselves are the shell's menu
// model and images, so what a page builds behaves exactly like what the
// application builds natively; a backend only draws them.
//
// Reading a page's arguments into these objects, and every refusal that
// follows from the model, happens here, in the same words on every platform.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/image.hpp"
#include "bridge/menu_model.hpp"

namespace orvanta::shell {

template <class T>
using Arg = boost::system::result<T, BridgeError>;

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

// What an operation that makes an image answers.
Json image_answer(std::uint32_t rid, const Image& image);

// UI thread only, except add_image.
class PageObjects {
public:
    explicit PageObjects(ResourceTable& resources) : resources_(resources) {}
    PageObjects(const PageObjects&) = delete;
    PageObjects& operator=(const PageObjects&) = delete;

    // The id under which the calling page holds an object, so that an item
    // the page made and later finds again comes back under the same id; a new
    // id when it holds none. R is the Resource that wraps a T.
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

    // A new image is never one the page holds already. Any thread.
    std::uint32_t add_image(const std::string& web_view_label, std::shared_ptr<const Image> image);

    // The object of type R that the argument `name` names; `what` is how the
    // page's error calls it.
    template <class R>
    Arg<std::shared_ptr<R>> held(const Call& call, const char* name, const char* what) const {
        auto id = argument<std::uint32_t>(call, name);
        if (!id) return id.error();
        auto found = resources_.find(call.caller.web_view_label, *id);
        if (!found)
            return invalid_argument(call.key, std::string("this page holds no ") + what + " " + std::to_string(*id));
        auto resource = std::dynamic_pointer_cast<R>(found);
        if (!resource) return invalid_argument(call.key, wrong_kind(name, *id, *found, what));
        return resource;
    }

    // As held, and nullptr when the argument is missing or null.
    template <class R>
    Arg<std::shared_ptr<R>> held_or_none(const Call& call, const char* name, const char* what) const {
        auto found = call.args.find(name);
        if (found == call.args.end() || found->is_null()) return std::shared_ptr<R>();
        return held<R>(call, name, what);
    }

    Arg<std::shared_ptr<MenuNode>> node(const Call& call, const char* name = "rid") const;
    // A node that holds items: a menu or a submenu.
    Arg<std::shared_ptr<MenuNode>> container(const Call& call) const;
    Arg<std::shared_ptr<const Image>> image_or_none(const Call& call, const char* name) const;
    // The argument "items": distinct items that may go into a menu, in the order given.
    Arg<std::vector<std::shared_ptr<MenuNode>>> items(const Call& call) const;
    // The options of "menu.create" (its "items" are read by items()).
    Arg<MenuItemOptions> item_options(const Call& call) const;

    // An id for an object the page left unnamed.
    std::string generated_id(const char* prefix) { return prefix + std::to_string(++generated_); }

private:
    static std::string wrong_kind(const char* name, std::uint32_t id, const Resource& found, const char* what);
    void sweep_handouts();

    ResourceTable& resources_;
    std::map<std::pair<std::string, const void*>, std::weak_ptr<Resource>> handed_out_;
    std::size_t swept_at_ = 64;
    std::uint64_t generated_ = 0;
};

}  // namespace orvanta::shell
