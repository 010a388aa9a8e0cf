// Notification-area icons. The application's own icon and any a page builds
// are the same kind of object; each can be changed and taken down on its own.
// UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/menu_facility.hpp"
#include "bridge/tray_model.hpp"
#include "platform/gtk/tray_link.hpp"
#include "shell/shell.hpp"

namespace orvanta::shell {

class TrayIcon final : public NativeTrayIcon {
public:
    using Options = TrayOptions;

    // Puts the icon up, with its own connection to the session bus when
    // `own_connection` (so that several icons can each be a complete
    // StatusNotifierItem) or on the shared one. Fails when the id is in use.
    // `artwork`: the application's own icon's theme name and sizes.
    static Result<std::shared_ptr<TrayIcon>> create(Options options, bool own_connection = true,
                                                    TrayArtwork artwork = {});
    // An icon that is up, by id.
    static std::shared_ptr<TrayIcon> find(const std::string& id);

    ~TrayIcon() override;
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    const std::string& id() const override;
    bool removed() const override;

    void set_icon(std::shared_ptr<const Image> icon) override;
    void set_menu(std::shared_ptr<MenuNode> menu) override;
    void set_tooltip(std::optional<std::string> tooltip) override;
    void set_title(std::optional<std::string> title) override;
    void set_visible(bool visible) override;
    void set_menu_on_left_click(bool value) override;
    // Takes the icon out of the notification area for good and frees its id.
    void remove() override;

    struct State;

private:
    explicit TrayIcon(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The application's own icon; it stays until the process ends.
Result<> create_tray(const AppHandle& app, TrayIconSpec spec);

}  // namespace orvanta::shell
