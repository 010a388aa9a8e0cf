// The page bridge's Win32 operations, called as a packaged page calls them
// (through a Bridge, with the packaged origin), on a real Win32 window. Runs
// under Wine with a private X server (test_bridge_operations.py), since the
// web view stand-in serves no page that could call them.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "bridge/bridge.hpp"
#include "config/grant_table.hpp"
#include "platform/headless/runtime_headless.hpp"
#include "platform/win32/bridge_win32.hpp"

namespace {

using orvanta::shell::Bridge;
using orvanta::shell::BridgeError;
using orvanta::shell::BridgeRequest;
using orvanta::shell::BridgeResult;
using orvanta::shell::Caller;
using orvanta::shell::Json;
namespace win32 = orvanta::shell::win32;

// Sends requests through the page bridge to a real top-level window and checks the JSON answers,
// in many cases against what the Win32 API itself reports. Each fixture test gets its own window
// labelled "main" and a Bridge with the Win32 operations installed. call() hands a request to
// Bridge::handle and waits on a future for the answer, and value() unwraps that answer or records
// a failure. The fixture runs no message loop, so tests call pump() after changing the window's
// state and before asking about it. The last test needs no window: it assembles a bridge and
// expects no mismatches with the operation table.
constexpr wchar_t test_window_class[] = L"OrvantaBridgeTestWindow";
constexpr const char* window_title = "Bridge test \u2713";

// Resolved on first use and kept until the process ends, so the table outlives every fixture's
// bridge that was built from it.
const orvanta::config::GrantTable& grants() {
    static const auto table = orvanta::config::resolve_default_permissions();
    return table;
}

// The client area to ask for, and the outer size that gives it.
SIZE outer_for(int width, int height) {
    // AdjustWindowRectEx grows the rectangle outwards around the client area, so left and top go
    // negative. With a frame 4 pixels wide on each side, a width of 400 becomes -4 to 404, and the
    // outer width is 408. The FALSE says the window has no menu bar, which holds until a test sets
    // one.
    RECT rect{0, 0, width, height};
    ::AdjustWindowRectEx(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

// Handles what is queued for this thread's windows and returns at once when the queue is empty, so
// it can be called where nothing may be waiting.
void pump() {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

// One window labelled "main", and the bridge with the Win32 operations, as a
// page in that window sees them.
class BridgeOperations : public ::testing::Test {
protected:
    void SetUp() override {
        // A class name can be registered once per process, while SetUp runs for each test. The
        // static runs the registration the first time and keeps its result, so a failure there
        // stops each later test at the assertion too.
        static const bool registered = [] {
            WNDCLASSEXW window_class{};
            window_class.cbSize = sizeof window_class;
            window_class.lpfnWndProc = ::DefWindowProcW;
            window_class.hInstance = ::GetModuleHandleW(nullptr);
            window_class.lpszClassName = test_window_class;
            return ::RegisterClassExW(&window_class) != 0;
        }();
        ASSERT_TRUE(registered);
        const SIZE outer = outer_for(400, 300);
        // WS_OVERLAPPEDWINDOW does not include WS_VISIBLE, so the window starts hidden. The first
        // answers in the window test depend on that.
        window = ::CreateWindowExW(0, test_window_class, L"Bridge test \u2713", WS_OVERLAPPEDWINDOW, 50, 60, outer.cx,
                                   outer.cy, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(window, nullptr);
        win32::Win32Windows windows;
        // The callbacks read the window member when they are called, not when they are installed.
        // Any label but "main" gives null, which is how a page's question about an unknown window
        // is provoked.
        windows.find = [this](const std::string& label) { return label == "main" ? window : nullptr; };
        windows.all = [this] { return std::vector<std::pair<std::string, HWND>>{{"main", window}}; };
        // Answers that the tools could not be toggled; the test of missing features expects this
        // to reach the page as a Failed error.
        windows.toggle_devtools = [](const std::string&) { return false; };
        win32::provide_window_operations(bridge, app, windows);
        win32::provide_menu_operations(bridge, app, windows);
    }

    void TearDown() override {
        // TearDown also runs when SetUp stopped early, and then there may be no window to destroy.
        // The pump that follows clears leftover messages before the next test uses this thread.
        if (window) ::DestroyWindow(window);
        pump();
    }

    // The page's call and its answer; an answer from a worker is waited for.
    BridgeResult call(const std::string& facility, const std::string& operation, Json args = Json::object()) {
        // Shared with the callback because the wait below can give up first: an answer that comes
        // after the time limit then still finds a living promise.
        auto answer = std::make_shared<std::promise<BridgeResult>>();
        auto arrived = answer->get_future();
        const std::string body = Json{{"page", "p1"}, {"args", std::move(args)}}.dump();
        // The reader hands out at most one byte more than the limit, so a body that is too long
        // can be told from one that just fits. With a limit of 10, a body of 10 bytes gives 10 and
        // a body of 50 gives 11.
        BridgeRequest request{facility, operation, Caller{"main", "main", "orvanta://localhost", "p1"},
                              [body](std::size_t limit) { return body.substr(0, limit + 1); }};
        bridge.handle(std::move(request), [answer](BridgeResult result) { answer->set_value(std::move(result)); });
        // This thread dispatches no queued messages while it waits. An operation that needed such
        // a message to finish would run into the 30 seconds and come back as the error below, not
        // hang the test.
        if (arrived.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return orvanta::shell::failed("no answer");
        return arrived.get();
    }

    // The answer's value, failing the test when it is an error.
    Json value(const std::string& facility, const std::string& operation, Json args = Json::object()) {
        BridgeResult result = call(facility, operation, std::move(args));
        EXPECT_TRUE(result) << facility << "." << operation << ": " << (result ? "" : result.error().message);
        // Operations with nothing to tell answer null, and Json() is null as well. A test that
        // expects nullptr would therefore pass on an error too, were it not for the failure
        // recorded above.
        return result ? *result : Json();
    }

    // Declared before the bridge and so destroyed after it: the operations installed on the bridge
    // were given this handle.
    orvanta::shell::AppHandle app{std::make_shared<orvanta::shell::headless::HeadlessRuntime>()};
    Bridge bridge{grants(), nullptr};
    HWND window = nullptr;
};

TEST_F(BridgeOperations, WindowQuestionsFollowTheWindow) {
    EXPECT_EQ(value("window", "list"), Json::array({"main"}));
    EXPECT_EQ(value("webview", "list"), Json::parse(R"([{"label":"main","window":"main"}])"));
    EXPECT_EQ(value("window", "title"), window_title);
    EXPECT_EQ(value("window", "innerSize"), (Json{{"width", 400}, {"height", 300}}));
    EXPECT_EQ(value("webview", "size"), (Json{{"width", 400}, {"height", 300}}));
    // Relative to the window's client area, not to the screen: the window was created at 50, 60
    // and the answer is still 0, 0.
    EXPECT_EQ(value("webview", "position"), (Json{{"x", 0}, {"y", 0}}));
    EXPECT_EQ(value("window", "scaleFactor"), 1.0);
    EXPECT_EQ(value("window", "theme"), "light");

    // Asked of the window itself, whatever its state.
    struct Case {
        const char* operation;
        bool expected;
    };
    // The expected values follow from the style the window was created with, which brings a
    // caption, a sizing frame, a system menu and both the minimise and maximise boxes, and from
    // its not having been shown yet.
    for (const Case& hidden :
         {Case{"isVisible", false}, Case{"isMinimized", false}, Case{"isMaximized", false}, Case{"isDecorated", true},
          Case{"isResizable", true}, Case{"isMaximizable", true}, Case{"isMinimizable", true}, Case{"isClosable", true},
          Case{"isEnabled", true}, Case{"isAlwaysOnTop", false}, Case{"isFullscreen", false}})
        EXPECT_EQ(value("window", hidden.operation), hidden.expected) << hidden.operation;

    // Resized, shown, minimised: the answers change with the window.
    const SIZE outer = outer_for(500, 350);
    ::SetWindowPos(window, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ(value("window", "innerSize"), (Json{{"width", 500}, {"height", 350}}));
    EXPECT_EQ(value("window", "outerSize"), (Json{{"width", outer.cx}, {"height", outer.cy}}));
    RECT outer_rect{};
    ::GetWindowRect(window, &outer_rect);
    // Compared with what the system reports now, not with the 50, 60 asked for at creation, so the
    // check holds wherever the window was really placed.
    EXPECT_EQ(value("window", "outerPosition"), (Json{{"x", outer_rect.left}, {"y", outer_rect.top}}));
    // The client area's corner in screen coordinates. It differs from the outer position by the
    // frame and the caption, so mixing up the two operations would show here.
    POINT client_origin{0, 0};
    ::ClientToScreen(window, &client_origin);
    EXPECT_EQ(value("window", "innerPosition"), (Json{{"x", client_origin.x}, {"y", client_origin.y}}));

    ::ShowWindow(window, SW_SHOW);
    pump();
    EXPECT_EQ(value("window", "isVisible"), true);
    // The operation itself answers null; its effect is read separately after a pump. The first
    // call maximises and the second restores, so both directions are covered.
    EXPECT_EQ(value("window", "toggleMaximize"), nullptr);
    pump();
    EXPECT_EQ(value("window", "isMaximized"), true);
    EXPECT_EQ(value("window", "toggleMaximize"), nullptr);
    pump();
    EXPECT_EQ(value("window", "isMaximized"), false);
    ::ShowWindow(window, SW_MINIMIZE);
    pump();
    EXPECT_EQ(value("window", "isMinimized"), true);

    // Another window by label: none of that name.
    BridgeResult unknown = call("window", "title", Json{{"label", "elsewhere"}});
    // A fatal check, because error() may only be read from a result that holds one.
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, BridgeError::Kind::Invalid);
}

TEST_F(BridgeOperations, MonitorsAndTheCursor) {
    Json monitors = value("window", "availableMonitors");
    ASSERT_TRUE(monitors.is_array());
    ASSERT_GE(monitors.size(), 1u);
    for (const Json& monitor : monitors) {
        for (const char* key : {"name", "position", "size", "workArea", "scaleFactor"})
            EXPECT_TRUE(monitor.contains(key)) << key << " in " << monitor.dump();
        EXPECT_TRUE(monitor["name"].is_string());
        EXPECT_TRUE(monitor["workArea"].contains("position") && monitor["workArea"].contains("size"));
    }
    // The harness's X server has one screen of 1600 x 1000.
    Json primary = value("window", "primaryMonitor");
    // Windows puts the origin of the desktop's coordinates at the primary monitor's top left
    // corner.
    EXPECT_EQ(primary["position"], (Json{{"x", 0}, {"y", 0}}));
    EXPECT_EQ(primary["size"], (Json{{"width", 1600}, {"height", 1000}}));
    EXPECT_EQ(primary["scaleFactor"], 1.0);
    // The window lies within the only screen, so its current monitor is the primary one, and the
    // two answers must agree in every key.
    EXPECT_EQ(value("window", "currentMonitor"), primary);
    // A fraction is accepted in a coordinate: 10, 20.5 lies inside 1600 x 1000.
    EXPECT_EQ(value("window", "monitorFromPoint", Json{{"x", 10}, {"y", 20.5}}), primary);
    // A point on no monitor answers null and not the nearest monitor.
    EXPECT_EQ(value("window", "monitorFromPoint", Json{{"x", -50000}, {"y", 20}}), nullptr);

    ASSERT_TRUE(::SetCursorPos(123, 45));
    pump();
    // The JSON library compares whole and floating numbers by value, so this checks the position
    // but not which number type the answer uses.
    EXPECT_EQ(value("window", "cursorPosition"), (Json{{"x", 123.0}, {"y", 45.0}}));
}

// Reads an item of a native menu back: its text, state, submenu and bitmap.
struct NativeItem {
    std::wstring text;
    UINT state = 0;
    bool submenu = false;
    bool bitmap = false;
};
// Looks the item up by position, which the TRUE argument asks for, and not by command id.
// Everything starts zeroed, so if the lookup fails the item reads back with empty text, no state,
// no submenu and no bitmap.
NativeItem native_item(HMENU menu, int position) {
    wchar_t text[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    // Windows fills in just the fields named here, so a new field in NativeItem needs its flag as
    // well.
    info.fMask = MIIM_STRING | MIIM_STATE | MIIM_SUBMENU | MIIM_BITMAP;
    info.dwTypeData = text;
    // One less than the buffer holds, so the zero at its end always remains and the text can be
    // read as a terminated string.
    info.cch = 255;
    ::GetMenuItemInfoW(menu, static_cast<UINT>(position), TRUE, &info);
    return {text, info.fState, info.hSubMenu != nullptr, info.hbmpItem != nullptr};
}

// Builds the menu from the leaves up, since a parent is created from the resource ids of its
// children: four items, then the submenu holding them, then the bar holding the submenu. The
// result is checked in the bridge's model and in the native menu.
TEST_F(BridgeOperations, MenusAreBuiltNativelyFromTheModel) {
    // Two pixels of four bytes make 8 bytes, which base64 writes as 12 characters with one padding
    // sign.
    Json icon = value("image", "fromRgba", Json{{"rgba", "/wAA/wAA/4A="}, {"width", 2}, {"height", 1}});
    Json open = value(
        "menu", "create",
        Json{{"kind", "icon"}, {"id", "open"}, {"text", "Open"}, {"accelerator", "<Control>o"}, {"icon", icon["rid"]}});
    Json wrap = value("menu", "create", Json{{"kind", "check"}, {"id", "wrap"}, {"text", "Wrap"}, {"checked", true}});
    Json print =
        value("menu", "create", Json{{"kind", "item"}, {"id", "print"}, {"text", "Print"}, {"enabled", false}});
    Json line = value("menu", "create", Json{{"kind", "separator"}});
    Json file = value("menu", "create",
                      Json{{"kind", "submenu"},
                           {"id", "file"},
                           {"text", "File"},
                           {"items", {open["rid"], wrap["rid"], line["rid"], print["rid"]}}});
    Json bar = value("menu", "create", Json{{"kind", "menu"}, {"id", "bar"}, {"items", {file["rid"]}}});

    // Read back through the bridge.
    Json items = value("menu", "items", Json{{"rid", file["rid"]}});
    // Stops the test on a wrong count, because the lines below index into the array.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]["id"], "open");
    EXPECT_EQ(items[1]["kind"], "check");
    EXPECT_EQ(items[2]["kind"], "separator");
    EXPECT_EQ(value("menu", "isChecked", Json{{"rid", wrap["rid"]}}), true);
    EXPECT_EQ(value("menu", "isEnabled", Json{{"rid", print["rid"]}}), false);

    // And as Windows draws it: the window's menu bar.
    EXPECT_EQ(value("menu", "setAsWindowMenu", Json{{"rid", bar["rid"]}}), nullptr);
    HMENU menu_bar = ::GetMenu(window);
    ASSERT_NE(menu_bar, nullptr);
    ASSERT_EQ(::GetMenuItemCount(menu_bar), 1);
    NativeItem file_item = native_item(menu_bar, 0);
    EXPECT_EQ(file_item.text, L"File");
    EXPECT_TRUE(file_item.submenu);
    HMENU file_menu = ::GetSubMenu(menu_bar, 0);
    ASSERT_EQ(::GetMenuItemCount(file_menu), 4);
    NativeItem open_item = native_item(file_menu, 0);
    // The tab divides the label from the shortcut, which Windows draws in a column of its own. The
    // model's "<Control>o" has to come out as "Ctrl+O".
    EXPECT_EQ(open_item.text, L"Open\tCtrl+O");
    EXPECT_TRUE(open_item.bitmap);
    EXPECT_TRUE(native_item(file_menu, 1).state & MFS_CHECKED);
    // Being a separator is part of an item's type and not of its state, and native_item() does not
    // ask for the type. GetMenuState returns both in one value, so the type bit is masked out of
    // it.
    EXPECT_EQ(::GetMenuState(file_menu, 2, MF_BYPOSITION) & MF_SEPARATOR, UINT(MF_SEPARATOR));
    EXPECT_TRUE(native_item(file_menu, 3).state & MFS_DISABLED);

    // A change in the model reaches the drawn menu.
    EXPECT_EQ(value("menu", "setText", Json{{"rid", open["rid"]}, {"text", "Open\u2026"}}), nullptr);
    EXPECT_EQ(value("menu", "setChecked", Json{{"rid", wrap["rid"]}, {"checked", false}}), nullptr);
    EXPECT_EQ(value("menu", "setAccelerator", Json{{"rid", open["rid"]}, {"accelerator", "<Control><Shift>F5"}}),
              nullptr);
    // Both handles are fetched again, so the checks read the menu the window has now even if the
    // changes above replaced the earlier one.
    file_menu = ::GetSubMenu(::GetMenu(window), 0);
    // The label and the shortcut were changed by separate calls; the drawn text must carry both.
    EXPECT_EQ(native_item(file_menu, 0).text, L"Open\u2026\tCtrl+Shift+F5");
    EXPECT_FALSE(native_item(file_menu, 1).state & MFS_CHECKED);

    // Accelerators Windows could not show are refused.
    BridgeResult bad = call("menu", "setAccelerator", Json{{"rid", open["rid"]}, {"accelerator", "<Hyperdrive>x"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, BridgeError::Kind::Invalid);
}

TEST_F(BridgeOperations, ImagesAreDecodedByTheSystemsCodecs) {
    // A 2 x 1 PNG: opaque red, then blue at half alpha.
    Json png = value("image", "fromBytes",
                     Json{{"bytes",
                           "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAADklEQVR4nGP4z8AAQg0AD3oDfnfpf5cAAAAA"
                           "SUVORK5CYII="}});
    EXPECT_EQ(png["width"], 2);
    EXPECT_EQ(png["height"], 1);
    // The decoded pixels come back as raw RGBA in base64, again 2 x 1 x 4 = 8 bytes.
    EXPECT_EQ(value("image", "rgba", Json{{"rid", png["rid"]}}), "/wAA/wAA/4A=");

    BridgeResult garbage = call("image", "fromBytes", Json{{"bytes", "bm90IGFuIGltYWdl"}});
    ASSERT_FALSE(garbage);
    // Failed and not Invalid: the argument is well-formed base64, and it is the decoding of its
    // bytes as an image that does not succeed.
    EXPECT_EQ(garbage.error().kind, BridgeError::Kind::Failed);
    EXPECT_NE(garbage.error().message.find("the image cannot be decoded"), std::string::npos)
        << garbage.error().message;
}

TEST_F(BridgeOperations, PageTrayIconsComeAndGo) {
    Json icon = value("image", "fromRgba", Json{{"rgba", "/wAA/wAA/4A="}, {"width", 2}, {"height", 1}});
    Json created = value("tray", "create", Json{{"id", "page-icon"}, {"icon", icon["rid"]}, {"tooltip", "Hello"}});
    EXPECT_EQ(created["id"], "page-icon");
    // Its hidden owner window, named after the icon.
    EXPECT_NE(::FindWindowW(L"OrvantaPageTray", L"page-icon"), nullptr);
    // Looking the icon up gives the same resource id that create returned, not a second one.
    EXPECT_EQ(value("tray", "getById", Json{{"id", "page-icon"}}), created["rid"]);
    for (const auto& [operation, args] :
         {std::pair{"setTooltip", Json{{"tooltip", "Changed"}}}, std::pair{"setVisible", Json{{"visible", false}}},
          std::pair{"setIcon", Json{{"icon", nullptr}}}, std::pair{"setShowMenuOnLeftClick", Json{{"value", false}}}}) {
        // Copied because the list's elements are const, and the icon's resource id has to be added
        // to each set of arguments.
        Json with_rid = args;
        with_rid["rid"] = created["rid"];
        EXPECT_EQ(value("tray", operation, with_rid), nullptr) << operation;
    }

    // The id is still taken by the first icon, so a second one under it is refused.
    BridgeResult again = call("tray", "create", Json{{"id", "page-icon"}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, BridgeError::Kind::Invalid);

    // Removal must undo all that was seen before: the owner window is gone, the id finds nothing,
    // a second removal answers false, and the resource id from create is no longer accepted.
    EXPECT_EQ(value("tray", "removeById", Json{{"id", "page-icon"}}), true);
    EXPECT_EQ(::FindWindowW(L"OrvantaPageTray", L"page-icon"), nullptr);
    EXPECT_EQ(value("tray", "getById", Json{{"id", "page-icon"}}), nullptr);
    EXPECT_EQ(value("tray", "removeById", Json{{"id", "page-icon"}}), false);
    BridgeResult gone = call("tray", "setTooltip", Json{{"rid", created["rid"]}, {"tooltip", "x"}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, BridgeError::Kind::Invalid);
}

TEST_F(BridgeOperations, WhatWindowsLacksAnswersTheClearError) {
    struct Case {
        const char* facility;
        const char* operation;
        BridgeError::Kind kind;
    };
    for (const Case& c : {Case{"window", "activityName", BridgeError::Kind::Unsupported},
                          Case{"window", "sceneIdentifier", BridgeError::Kind::Unsupported},
                          Case{"menu", "setAsWindowsMenu", BridgeError::Kind::Unsupported},
                          Case{"menu", "setAsHelpMenu", BridgeError::Kind::Unsupported},
                          Case{"tray", "setIconAsTemplate", BridgeError::Kind::Unsupported},
                          Case{"tray", "setIconWithAsTemplate", BridgeError::Kind::Unsupported},
                          // This build has no developer tools.
                          Case{"webview", "toggleDevtools", BridgeError::Kind::Failed}}) {
        // Called without arguments. The operations that Windows lacks must answer Unsupported even
        // so, and not complain first about a missing id.
        BridgeResult result = call(c.facility, c.operation);
        ASSERT_FALSE(result) << c.facility << "." << c.operation;
        EXPECT_EQ(result.error().kind, c.kind) << c.facility << "." << c.operation << ": " << result.error().message;
    }
}

TEST(BridgeAssemblyOnWindows, TheWin32ShareCompletesTheTable) {
    orvanta::shell::AppHandle app{std::make_shared<orvanta::shell::headless::HeadlessRuntime>()};
    // A share without windows is enough here, since the operations are only installed and never
    // called.
    win32::Win32Windows windows{[](const std::string&) -> HWND { return nullptr; },
                                [] { return std::vector<std::pair<std::string, HWND>>{}; },
                                [](const std::string&) { return false; }};
    // The callback captures app and windows by reference. Both are declared before the bridge and
    // so outlive it.
    auto bridge = orvanta::shell::assemble_bridge(
        app, nullptr, orvanta::shell::BackendOperations{nullptr, [&](Bridge& bridge) {
                                                            win32::provide_window_operations(bridge, app, windows);
                                                            win32::provide_menu_operations(bridge, app, windows);
                                                        }});
    // Compared with an empty list, not just tested for emptiness, so a failure prints the
    // mismatches themselves.
    EXPECT_EQ(orvanta::shell::operation_table_mismatches(*bridge), std::vector<std::string>{});
}

}  // namespace
