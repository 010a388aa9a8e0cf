// The notification-area icon: the user's handle on Orvanta while the window is
// hidden (it stays hidden until the server is ready).
#include "app/app.hpp"
#include "shell/diagnostics.hpp"

namespace orvanta::app {

using shell::diagnostics;

namespace {

// Does nothing when there is no window labelled "main". The results of showing and focusing are
// discarded, so a failure of either goes unreported.
void show_main_window(const shell::AppHandle& app) {
    auto window = app.get_window("main");
    if (!window) return;
    (void)window->show();
    (void)window->set_focus();
}

}  // namespace

// The ids are those build_tray gives its menu entries and must change together with them; an
// unknown id is ignored.
void on_tray_menu_event(const shell::AppHandle& app, const std::string& item_id) {
    if (item_id == "show") show_main_window(app);
    else if (item_id == "quit") app.request_exit(0);
}

// Acts on the release alone, so the press of the same click does not bring the window up a second
// time.
void on_icon_pointer_event(const shell::AppHandle& app, const shell::PointerEvent& event) {
    if (event.kind == shell::PointerEvent::Kind::Click && event.button == shell::PointerButton::Left &&
        event.state == shell::ButtonState::Released)
        show_main_window(app);
}

void build_tray(const shell::AppHandle& app) {
    shell::TrayIconSpec tray;
    tray.id = "main-tray";
    tray.image = app.context().window_icon.rgba ? &app.context().window_icon : nullptr;
    tray.menu = {{"show", "Show Orvanta", true, std::nullopt}, {"quit", "Quit", true, std::nullopt}};
    tray.on_menu_event = on_tray_menu_event;
    tray.on_pointer_event = on_icon_pointer_event;
    // A failure is only logged; build_tray returns nothing, so its caller cannot tell.
    if (auto built = app.create_tray_icon(std::move(tray)); !built)
        diagnostics().warn("Failed to build tray icon: {}", built.error().message);
}

}  // namespace orvanta::app
