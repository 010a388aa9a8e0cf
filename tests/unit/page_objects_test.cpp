// What pages may make of images, menus and tray icons, checked without any
// toolkit: the same refusals hold on every platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "bridge/image.hpp"
#include "bridge/menu_model.hpp"
#include "bridge/page_objects.hpp"
#include "bridge/tray_model.hpp"
#include "config/base64.hpp"

namespace {

using namespace orvanta::shell;
namespace fs = std::filesystem;

// The refusal's text must contain `wanted`; an empty `wanted` means no refusal.
void expect_refusal(const std::optional<std::string>& refusal, const std::string& wanted, const std::string& what) {
    // Tests for a part of the message only, so a case may give just the words that set its refusal
    // apart.
    if (wanted.empty()) {
        EXPECT_FALSE(refusal) << what << ": " << refusal.value_or("");
    } else {
        // ASSERT_TRUE leaves only this helper, so the caller's loop goes on with its next case. It
        // also keeps the line below from dereferencing an empty optional.
        ASSERT_TRUE(refusal) << what;
        EXPECT_NE(refusal->find(wanted), std::string::npos) << what << ": " << *refusal;
    }
}

// -- images ----------------------------------------------------------------------------

TEST(PageImages, PixelsFromBase64AreCheckedBeforeTheyAreKept) {
    // Eight bytes make two RGBA pixels of four bytes each. Encoded they read "f39/f39/f38=", which
    // is the unpadded case below with its padding.
    const std::string two_pixels = orvanta::config::base64_encode(std::string(8, '\x7f'));
    struct Case {
        std::string base64;
        std::int64_t width, height;
        std::string refused;  // empty: accepted
    };
    // The same eight bytes fit 2×1 and 1×2, while 1×1 needs 4 and 3×1 needs 12. For 8192×8192 each
    // side is within its limit, but the pixels would take 256 MiB. A space inside the Base64 is
    // refused, not skipped, and a lone "A" carries only six bits, too few for a byte.
    const Case cases[] = {
        {two_pixels, 2, 1, ""},
        {two_pixels, 1, 2, ""},
        {"f39/f39/f38", 2, 1, ""},  // unpadded, as scripts often send it
        {two_pixels, 0, 1, "must be positive"},
        {two_pixels, 2, -1, "must be positive"},
        {two_pixels, 8193, 1, "larger than the limit"},
        {two_pixels, 8192, 8192, "larger than the limit"},
        {"not base64!", 2, 1, "is not Base64"},
        {"f3 9/f39/f38=", 2, 1, "is not Base64"},
        {"A", 2, 1, "is not Base64"},
        {two_pixels, 1, 1, "the pixels are 8 bytes; 1×1 RGBA needs 4"},
        {two_pixels, 3, 1, "RGBA needs 12"},
        {"", 1, 1, "RGBA needs 4"},
    };
    for (const auto& c : cases) {
        const auto image = image_from_page_rgba(c.base64, c.width, c.height);
        const std::string what = c.base64 + " as " + std::to_string(c.width) + "×" + std::to_string(c.height);
        // The result holds either an image or an error, so it is turned into the optional refusal
        // that expect_refusal takes.
        expect_refusal(image ? std::nullopt : std::optional(image.error()), c.refused, what);
        // Every accepted case decodes to the same eight bytes, so one expected buffer serves them
        // all.
        if (image) {
            EXPECT_EQ(image->width, c.width) << what;
            EXPECT_EQ(image->height, c.height) << what;
            EXPECT_EQ(image->rgba, std::vector<std::uint8_t>(8, 0x7f)) << what;
        }
    }
}

TEST(PageImages, LimitsAreInclusiveOnEachSide) {
    // 8192 × 2048 × 4 bytes is 67,108,864, the limit itself; one more row goes over it.
    EXPECT_TRUE(image_within_limits(8192, 2048));  // exactly 64 MiB
    EXPECT_FALSE(image_within_limits(8192, 2049));
    EXPECT_FALSE(image_within_limits(8193, 1));
    EXPECT_FALSE(image_within_limits(0, 1));
    // The product of the sides is 2^80, which wraps to 0 in 64 bits. A check of the total alone
    // could then let this image through, so the sides have to be bounded first.
    EXPECT_FALSE(image_within_limits(std::int64_t(1) << 40, std::int64_t(1) << 40));
}

// A folder of the test's own under the system's temporary folder.
class ImageFiles : public ::testing::Test {
protected:
    // The random number keeps test runs that happen at the same time out of each other's folders.
    void SetUp() override {
        std::random_device random;
        folder = fs::temp_directory_path() / ("orvanta-image-test-" + std::to_string(random()));
        fs::create_directories(folder);
    }
    // Runs after a failed assertion too. With the error_code overload, a folder that cannot be
    // removed does not throw and so does not fail the test.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::string path(const std::string& name) const { return (folder / name).string(); }

    fs::path folder;
};

TEST_F(ImageFiles, ReadsARegularFileWhole) {
    // The length is given because the bytes contain a NUL, where a string made from the bare
    // literal would end. The CR, LF and NUL bytes must all come back unchanged.
    const std::string bytes("\x89PNG\r\n\x1a\n\0rest", 13);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(folder / "a.png", std::ios::binary) << bytes;
    const auto read = read_image_file(path("a.png"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::string(read->begin(), read->end()), bytes);

    // An empty file is read successfully as no bytes; reading does not judge whether the content
    // is an image.
    std::ofstream(folder / "empty.png", std::ios::binary).close();
    const auto empty = read_image_file(path("empty.png"));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
}

TEST_F(ImageFiles, RefusesWhatIsNoImageFile) {
    fs::create_directory(folder / "sub");
    std::ofstream(folder / "huge.png", std::ios::binary).close();
    fs::resize_file(folder / "huge.png", max_image_bytes + 1);  // sparse: nothing is written
    std::ofstream(folder / "largest.png", std::ios::binary).close();
    // Exactly the limit is still accepted, and one byte more is refused, so this pair of files
    // pins the boundary from both sides.
    fs::resize_file(folder / "largest.png", max_image_bytes);
    // For the missing file the expected text stops after the colon, so whatever reason follows it
    // is not compared.
    const struct {
        std::string name, refused;
    } cases[] = {
        {"missing.png", "cannot open " + path("missing.png") + ": "},
        {"sub", path("sub") + " is not a file"},
        {"huge.png", path("huge.png") + " is larger than 64 MiB"},
        {"largest.png", ""},
    };
    for (const auto& c : cases) {
        const auto read = read_image_file(path(c.name));
        expect_refusal(read ? std::nullopt : std::optional(read.error()), c.refused, c.name);
    }
}

TEST_F(ImageFiles, OnlyAbsolutePathsNameAnImage) {
    // No a.png is created in this test, so an absolute path passes whether or not the file exists;
    // a missing file is left for read_image_file to report.
    expect_refusal(refuse_image_path(path("a.png")), "", "absolute");
    expect_refusal(refuse_image_path(""), "the path must be absolute", "empty");
    expect_refusal(refuse_image_path("a.png"), "the path must be absolute", "relative");
    expect_refusal(refuse_image_path("./a.png"), "the path must be absolute", "dot");
}

// -- menus -----------------------------------------------------------------------------

bool gtk_like(const std::string& text) { return text == "<Control>q"; }

TEST(PageMenus, CreateOptionsFitTheKind) {
    auto image = std::make_shared<const Image>(Image{1, 1, {0, 0, 0, 0}});
    // Builds options with a single field set, so that a refusal can only be about that field and
    // the kind it is paired with.
    auto with = [](auto set) {
        MenuItemOptions options;
        set(options);
        return options;
    };
    const auto text = with([](auto& o) { o.text = "Open"; });
    const auto disabled = with([](auto& o) { o.enabled = false; });
    const auto checked = with([](auto& o) { o.checked = true; });
    const auto accelerator = with([](auto& o) { o.accelerator = "<Control>q"; });
    const auto bad_accelerator = with([](auto& o) { o.accelerator = "Control+Q"; });
    const auto icon = with([image](auto& o) { o.icon = image; });
    const auto items = with([](auto& o) { o.lists_items = true; });
    // The options are held by reference; they are the locals above, which live as long as this
    // array.
    const struct {
        MenuKind kind;
        const MenuItemOptions& options;
        std::string refused;
    } cases[] = {
        {MenuKind::Item, text, ""},
        {MenuKind::Submenu, text, ""},
        {MenuKind::Menu, text, "a menu has no text"},
        {MenuKind::Separator, text, "a separator has no text"},
        {MenuKind::Check, disabled, ""},
        {MenuKind::Separator, disabled, "a separator cannot be disabled"},
        {MenuKind::Menu, disabled, "a menu cannot be disabled"},
        {MenuKind::Check, checked, ""},
        {MenuKind::Item, checked, "only a check item has a check mark"},
        {MenuKind::Icon, accelerator, ""},
        {MenuKind::Submenu, accelerator, "a submenu has no accelerator"},
        {MenuKind::Item, bad_accelerator, "\"Control+Q\" is not an accelerator"},
        {MenuKind::Icon, icon, ""},
        {MenuKind::Check, icon, "only an icon item has an icon"},
        {MenuKind::Menu, items, ""},
        {MenuKind::Submenu, items, ""},
        {MenuKind::Item, items, "only a menu or a submenu holds items"},
    };
    // The accelerator syntax is passed in as a function. Here gtk_like accepts a single spelling,
    // "<Control>q", so that Control+Q is refused without a toolkit being asked.
    for (const auto& c : cases)
        expect_refusal(refuse_options(c.kind, c.options, gtk_like), c.refused, std::string(menu_kind_name(c.kind)));
}

// Options are laid over a node that already exists: a field without a value must leave the node's
// own value alone instead of clearing it.
TEST(PageMenus, ApplyingOptionsSetsWhatWasGiven) {
    auto node = MenuNode::create(MenuKind::Check, "c");
    MenuItemOptions options;
    options.text = "Wrap";
    options.checked = true;
    apply_options(*node, options);
    EXPECT_EQ(node->text(), "Wrap");
    EXPECT_TRUE(node->checked());
    EXPECT_TRUE(node->enabled());  // left out: the default
    EXPECT_FALSE(node->accelerator());
}

TEST(PageMenus, ListedItemsAreDistinctAndNoneIsAMenu) {
    auto a = MenuNode::create(MenuKind::Item, "a");
    auto b = MenuNode::create(MenuKind::Separator, "b");
    auto sub = MenuNode::create(MenuKind::Submenu, "sub");
    auto menu = MenuNode::create(MenuKind::Menu, "menu");
    // An empty list is allowed. In the last case the two uses of a are not adjacent, so comparing
    // neighbours alone would miss the repeat.
    const struct {
        std::vector<std::shared_ptr<MenuNode>> items;
        std::string refused;
    } cases[] = {
        {{}, ""},
        {{a, b, sub}, ""},
        {{a, menu}, "a menu cannot be an item; use a submenu"},
        {{a, b, a}, "an item is listed twice"},
    };
    for (const auto& c : cases)
        expect_refusal(refuse_items(c.items), c.refused, std::to_string(c.items.size()) + " items");
}

// A position may equal the number of items, which names the end: with 3 items, 0 to 3 are valid
// and 4 is not. An empty menu therefore still has the one position 0.
TEST(PageMenus, PositionsLieWithinTheMenu) {
    expect_refusal(refuse_position(0, 0), "", "0 of 0");
    expect_refusal(refuse_position(3, 3), "", "end");
    expect_refusal(refuse_position(4, 3), "position 4 is outside 0..3", "past the end");
    expect_refusal(refuse_position(-1, 3), "position -1 is outside 0..3", "negative");
}

TEST(PageMenus, PropertiesBelongToTheirKinds) {
    using Check = std::optional<std::string> (*)(const MenuNode&);
    // Each rule is tried once with a kind that has the property and once with a kind that lacks
    // it. They share one signature, so a function pointer can stand in the table.
    const struct {
        Check check;
        MenuKind kind;
        std::string refused;
    } cases[] = {
        {refuse_text, MenuKind::Icon, ""},
        {refuse_text, MenuKind::Separator, "a separator has no text"},
        {refuse_check_mark, MenuKind::Check, ""},
        {refuse_check_mark, MenuKind::Item, "only a check item has a check mark"},
        {refuse_accelerator, MenuKind::Check, ""},
        {refuse_accelerator, MenuKind::Menu, "a menu has no accelerator"},
        {refuse_icon, MenuKind::Icon, ""},
        {refuse_icon, MenuKind::Submenu, "only an icon item has an icon"},
        {refuse_menu_bar, MenuKind::Menu, ""},
        {refuse_menu_bar, MenuKind::Submenu, "only a menu (not a submenu or an item) can be a menu bar"},
        {refuse_holding_items, MenuKind::Submenu, ""},
        {refuse_holding_items, MenuKind::Item, "only a menu or a submenu holds items"},
    };
    // The node is created only for its kind; no rule here depends on its id "x" or on options set
    // afterwards.
    for (const auto& c : cases)
        expect_refusal(c.check(*MenuNode::create(c.kind, "x")), c.refused, std::string(menu_kind_name(c.kind)));
}

// -- what pages hold -------------------------------------------------------------------

Call call_from(const std::string& web_view, std::string operation, Json args) {
    Call call;
    // The facility is always "menu" here; the tray tests overwrite it, because refusals begin with
    // the facility and operation of the call.
    call.key = {"menu", std::move(operation)};
    call.args = std::move(args);
    // Window and web view get the same label, so "main" and "other" stand for two separate pages
    // by either label.
    call.caller.window_label = web_view;
    call.caller.web_view_label = web_view;
    return call;
}

TEST(PageObjectsTable, AnObjectComesBackUnderTheIdThePageHoldsItBy) {
    // PageObjects works on this table and does not keep ids apart from it. That is why closing an
    // id directly in resources, further down, changes what the next hand_out returns.
    ResourceTable resources;
    PageObjects objects(resources);
    auto item = MenuNode::create(MenuKind::Item, "a");
    const auto in_main = call_from("main", "items", Json::object());
    const auto in_other = call_from("other", "items", Json::object());
    const auto id = objects.hand_out<MenuResource>(in_main, item);
    // Asking again for an object the page already holds must not open a second id, or the page
    // would see one item as two.
    EXPECT_EQ(objects.hand_out<MenuResource>(in_main, item), id);
    // Ids belong to one page: the same node gets a different id for another web view.
    EXPECT_NE(objects.hand_out<MenuResource>(in_other, item), id);
    resources.close("main", id);
    EXPECT_NE(objects.hand_out<MenuResource>(in_main, item), id);  // closed: a new id
}

TEST(PageObjectsTable, ArgumentsNameObjectsOfTheRightKind) {
    ResourceTable resources;
    PageObjects objects(resources);
    const auto image = objects.add_image("main", std::make_shared<const Image>(Image{1, 1, {1, 2, 3, 4}}));
    const auto menu = objects.hand_out<MenuResource>(call_from("main", "x", {}), MenuNode::create(MenuKind::Menu, "m"));
    const auto item = objects.hand_out<MenuResource>(call_from("main", "x", {}), MenuNode::create(MenuKind::Item, "i"));
    // The refusals cover the steps from argument to object: rid is missing, has the wrong JSON
    // type, names nothing this page holds, names an object of another kind, or names a node the
    // operation cannot use.
    const struct {
        std::string operation;
        Json args;
        std::string refused;
    } cases[] = {
        {"text", {{"rid", item}}, ""},
        {"text", {{"rid", image}}, "menu.text: rid " + std::to_string(image) + " is an image, not a menu or menu item"},
        {"text", {{"rid", 999999}}, "this page holds no menu or menu item 999999"},
        {"text", {{"rid", "one"}}, "argument \"rid\" has the wrong type"},
        {"text", Json::object(), "missing argument \"rid\""},
        {"append", {{"rid", item}}, "only a menu or a submenu holds items"},
        {"append", {{"rid", menu}}, ""},
    };
    for (const auto& c : cases) {
        const auto call = call_from("main", c.operation, c.args);
        // container asks more than node: the object must also be able to hold items. So the same
        // item is accepted for text and refused for append.
        const auto found = c.operation == "append" ? objects.container(call) : objects.node(call);
        expect_refusal(found ? std::nullopt : std::optional(found.error().message), c.refused, c.args.dump());
    }
    // Another page holds none of them.
    EXPECT_FALSE(objects.node(call_from("other", "text", {{"rid", item}})));
    // The id exists and belongs to this page, but it names a menu item, so it must not pass as an
    // icon.
    EXPECT_FALSE(objects.image_or_none(call_from("main", "create", {{"icon", item}}), "icon"));
    auto none = objects.image_or_none(call_from("main", "create", {{"icon", nullptr}}), "icon");
    // A null icon is a success that carries a null pointer, not an error. The two levels are
    // therefore tested separately, first the result and then the pointer inside it.
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
}

TEST(PageObjectsTable, ItemsAreReadInOrderAndTheFirstWrongOneIsNamed) {
    ResourceTable resources;
    PageObjects objects(resources);
    const auto any = call_from("main", "x", {});
    auto a = MenuNode::create(MenuKind::Item, "a");
    auto b = MenuNode::create(MenuKind::Check, "b");
    const auto rid_a = objects.hand_out<MenuResource>(any, a);
    const auto rid_b = objects.hand_out<MenuResource>(any, b);
    const auto rid_menu = objects.hand_out<MenuResource>(any, MenuNode::create(MenuKind::Menu, "m"));
    const auto rid_image = objects.add_image("main", std::make_shared<const Image>(Image{1, 1, {1, 2, 3, 4}}));

    // b is listed first although a was handed out first and has the older id, so the result must
    // follow the order of the argument.
    auto listed = objects.items(call_from("main", "append", {{"items", {rid_b, rid_a}}}));
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(*listed, (std::vector<std::shared_ptr<MenuNode>>{b, a}));
    // The second and third cases hold the same three ids in a different order, and each must be
    // refused for the wrong id that comes first. Looking up all ids before checking the kinds
    // would report 999999 in both.
    const struct {
        Json items;
        std::string refused;
    } cases[] = {
        {{rid_a, rid_a}, "an item is listed twice"},
        {{rid_a, rid_menu, 999999}, "a menu cannot be an item"},
        {{rid_a, 999999, rid_menu}, "this page holds no menu item 999999"},
        {{rid_image}, "this page holds no menu item " + std::to_string(rid_image)},
        {"all", "has the wrong type"},
    };
    for (const auto& c : cases) {
        auto refused = objects.items(call_from("main", "append", {{"items", c.items}}));
        expect_refusal(refused ? std::nullopt : std::optional(refused.error().message), c.refused, c.items.dump());
    }
}

// -- tray icons ------------------------------------------------------------------------

TEST(PageTrayOptions, IdsAreTheCallersOrFreshOnes) {
    ResourceTable resources;
    PageObjects objects(resources);
    EventHub events;
    // With "tray-1" in use, the generated id has to go on to "tray-2"; an id made without asking
    // in_use would fail below.
    auto in_use = [](const std::string& id) { return id == "taken" || id == "tray-1"; };
    // Sets the facility to "tray", so that a refusal starts with "tray.create" and not with
    // "menu.create".
    auto call = [](Json args) {
        auto made = call_from("main", "create", std::move(args));
        made.key.facility = "tray";
        return made;
    };

    auto named = read_tray_options(objects, events, call({{"id", "mine"}, {"tooltip", "Hi"}}), in_use);
    ASSERT_TRUE(named) << named.error().message;
    EXPECT_EQ(named->id, "mine");
    EXPECT_EQ(named->tooltip, "Hi");
    EXPECT_TRUE(named->menu_on_left_click);  // the default
    EXPECT_FALSE(named->menu);

    auto generated = read_tray_options(objects, events, call({{"showMenuOnLeftClick", false}}), in_use);
    ASSERT_TRUE(generated) << generated.error().message;
    EXPECT_EQ(generated->id, "tray-2");  // tray-1 is taken
    EXPECT_FALSE(generated->menu_on_left_click);

    // Handed out to "main", the page the calls come from, so the refusal further down is about the
    // item's kind and not about who holds it.
    const auto item = objects.hand_out<MenuResource>(call({}), MenuNode::create(MenuKind::Item, "i"));
    const struct {
        Json args;
        std::string refused;
    } cases[] = {
        {{{"id", ""}}, "tray.create: the id must not be empty"},
        {{{"id", "taken"}}, "a tray icon with the id \"taken\" exists already"},
        {{{"menu", item}}, "the tray's menu must be a menu or a submenu"},
        {{{"title", 5}}, "argument \"title\" has the wrong type"},
    };
    // in_use applies to ids chosen by the page too: "taken" is refused, not replaced by a fresh
    // id. A numeric title is likewise refused and not converted to text.
    for (const auto& c : cases) {
        auto refused = read_tray_options(objects, events, call(c.args), in_use);
        expect_refusal(refused ? std::nullopt : std::optional(refused.error().message), c.refused, c.args.dump());
    }
}

TEST(PageTrayOptions, ClicksReachPagesAsTheyHappened) {
    const struct {
        PointerEvent event;
        Json payload;
    } cases[] = {
        {{PointerEvent::Kind::Click, PointerButton::Left, ButtonState::Pressed},
         {{"id", "t"}, {"button", "left"}, {"kind", "click"}, {"state", "pressed"}}},
        {{PointerEvent::Kind::Click, PointerButton::Right, ButtonState::Released},
         {{"id", "t"}, {"button", "right"}, {"kind", "click"}, {"state", "released"}}},
        {{PointerEvent::Kind::DoubleClick, PointerButton::Middle},
         {{"id", "t"}, {"button", "middle"}, {"kind", "doubleClick"}}},
    };
    // Whole JSON objects are compared, so a surplus key fails as well. The double click is given
    // no button state, and its payload must not contain "state" at all.
    for (const auto& c : cases) EXPECT_EQ(tray_pointer_payload("t", c.event), c.payload) << c.payload.dump();
}

TEST(PageTrayOptions, PagesKeepTrackOfTheirOwnIcons) {
    PageTrays trays;
    trays.add("a");
    trays.set_temp_dir("a", "/tmp/icons");
    EXPECT_TRUE(trays.contains("a"));
    EXPECT_EQ(trays.temp_dir("a"), "/tmp/icons");
    // Setting no folder clears the entry's folder but does not end the tracking of the icon.
    trays.set_temp_dir("a", std::nullopt);
    EXPECT_FALSE(trays.temp_dir("a"));
    // Set again because it was cleared above; otherwise the last check would hold even if forget
    // left the folder behind.
    trays.set_temp_dir("a", "/tmp/icons");
    trays.forget("a");
    EXPECT_FALSE(trays.contains("a"));
    EXPECT_FALSE(trays.temp_dir("a"));
}

}  // namespace
