#include "platform/gtk/activation.hpp"

#include <cstdlib>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "platform/gtk/bridge_gtk.hpp"
#include "shell/diagnostics.hpp"

namespace orvanta::shell {

namespace {

// The token of the user action being handled, and whether a request used it.
struct Pending {
    std::string token;
    bool used = false;
};
std::optional<Pending> pending;

std::string environment_token(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_plausible_activation_token(value)) return {};
    return value;
}

}  // namespace

bool on_wayland() {
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_WAYLAND_DISPLAY(display);
#else
    return false;
#endif
}

bool is_plausible_activation_token(std::string_view token) {
    if (token.empty() || token.size() > max_activation_token_bytes) return false;
    for (char c : token)
        if (c <= ' ' || c > '~') return false;
    return true;
}

LaunchTokens launch_tokens_from_environment() {
    return {environment_token("XDG_ACTIVATION_TOKEN"), environment_token("DESKTOP_STARTUP_ID")};
}

ActivationScope::ActivationScope(const LaunchTokens& tokens) {
    // X11 has no use for a Wayland token; Wayland launchers give both, the
    // same, and older ones only the startup id.
    std::string token = tokens.startup_id;
    if (on_wayland() && !tokens.activation_token.empty()) token = tokens.activation_token;
    if (token.empty() || !is_plausible_activation_token(token)) return;
    pending = Pending{std::move(token)};
    opened_ = true;
}

ActivationScope::~ActivationScope() {
    if (!opened_) return;
    // Nothing needed the window brought forward (it was in front already):
    // the launcher still waits to hear that the launch is over. A Wayland
    // token that is not used simply expires.
    if (!pending->used && !on_wayland()) gdk_notify_startup_complete_with_id(pending->token.c_str());
    pending.reset();
}

bool activation_token_pending() { return pending && !pending->used; }

bool activate_with_pending_token(GtkWidget* window) {
    if (!activation_token_pending()) return false;
    pending->used = true;
    diagnostics().info("Bringing window {} forward with the launch's activation token", window_label(window));
    // Mapped: at once (Wayland: xdg-activation; X11: the user time in the
    // token, _NET_STARTUP_ID, and the end of startup notification). Not yet
    // mapped: GTK does the same when the window maps.
    gtk_window_set_startup_id(GTK_WINDOW(window), pending->token.c_str());
    return true;
}

bool activation_needs_no_focus_request() { return pending && pending->used && on_wayland(); }

}  // namespace orvanta::shell
