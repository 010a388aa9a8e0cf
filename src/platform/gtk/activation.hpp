// Activation tokens: the proof a launcher or a panel hands over that the user
// asked for the application just now. Wayland compositors (GNOME's above all)
// raise, restore and focus a window only for a request that carries one; X11
// desktops use it to end the launch's startup notification (the busy cursor)
// and to date the request against focus-stealing prevention.
//
// A token reaches the window requests of one user action: the single-instance
// hand-over and the tray's Activate open a scope around the handler they call,
// and the first show, restore or focus request in it that acts uses the token.
// UI thread only.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvanta::shell {

// Whether GTK's display is a Wayland one.
bool on_wayland();

// Tokens are opaque, short and printable; anything else did not come from a
// launcher or a compositor and is ignored.
constexpr std::size_t max_activation_token_bytes = 512;
bool is_plausible_activation_token(std::string_view token);

// The token this launch was given, for the display kind it will be used on:
// XDG_ACTIVATION_TOKEN (Wayland) or DESKTOP_STARTUP_ID (X11 startup
// notification, which Wayland launchers set to the same token).
struct LaunchTokens {
    std::string activation_token;  // XDG_ACTIVATION_TOKEN
    std::string startup_id;        // DESKTOP_STARTUP_ID
};
LaunchTokens launch_tokens_from_environment();

class ActivationScope {
public:
    // `tokens` of a second launch or a panel; empty ones open no scope.
    explicit ActivationScope(const LaunchTokens& tokens);
    // Ends the launch's startup notification if no request used the token.
    ~ActivationScope();
    ActivationScope(const ActivationScope&) = delete;
    ActivationScope& operator=(const ActivationScope&) = delete;

private:
    bool opened_ = false;
};

// Brings `window` (mapped or about to be) forward with the token of the scope
// in force, if there is one that no request has used yet. True when it did.
bool activate_with_pending_token(GtkWidget* window);
// Whether a scope with an unused token is in force.
bool activation_token_pending();
// On Wayland the token's activation already raised and focused the window;
// a focus request of its own would only ask the compositor for a token
// without a user's input behind it, which GNOME answers by flagging the
// window as demanding attention.
bool activation_needs_no_focus_request();

}  // namespace orvanta::shell
