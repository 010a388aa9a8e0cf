// Leaves the splash page for a target address with the application's own
// leave_packaged_page, at one moment of the splash page's load, in a real web
// view, and prints what followed as one JSON object on standard output:
//   leave_probe <moment> <target>
// where <moment> is
//   loading    right after the splash page's load was asked for
//   answered   once its answer went out but before it committed (the web
//              view's decision on the response comes in between)
//   committed  when it committed
//   finished   when it finished loading
// The object holds every load event, the address shown at the end and
// whether the window can go back. It is printed once the target has finished
// loading, or after a few seconds without that.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "config/packaged_content.hpp"
#include "load_event_name.hpp"
#include "platform/gtk/content_scheme.hpp"

namespace {

using nlohmann::json;

constexpr unsigned give_up_seconds = 8;

struct Probe {
    WebKitWebView* view = nullptr;
    std::string moment;
    std::string target;
    bool left = false;
    json out = {{"load_events", json::array()}, {"load_failures", json::array()}};
    int json_fd = -1;
};

[[noreturn]] void finish(Probe& probe, bool target_loaded) {
    const char* uri = webkit_web_view_get_uri(probe.view);
    probe.out["final_uri"] = uri ? uri : "";
    probe.out["target_loaded"] = target_loaded;
    probe.out["can_go_back"] = static_cast<bool>(webkit_web_view_can_go_back(probe.view));
    const std::string text = probe.out.dump() + "\n";
    const bool written = write(probe.json_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    std::fflush(nullptr);
    _exit(written ? 0 : 2);
}

void leave(Probe& probe, const char* when) {
    if (probe.left || probe.moment != when) return;
    probe.left = true;
    probe.out["left_while_showing"] = webkit_web_view_get_uri(probe.view);
    orvanta::shell::leave_packaged_page(probe.view, probe.target);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& probe = *static_cast<Probe*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    probe.out["load_events"].push_back({{"event", load_event_name(event)}, {"uri", uri ? uri : ""}});
    if (event == WEBKIT_LOAD_FINISHED && uri && probe.target == uri) {
        // A moment more, in case anything still moves the view on.
        g_timeout_add(
            500, [](gpointer data) -> gboolean { finish(*static_cast<Probe*>(data), true); }, &probe);
    }
    if (event == WEBKIT_LOAD_COMMITTED) leave(probe, "committed");
    if (event == WEBKIT_LOAD_FINISHED) leave(probe, "finished");
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, char* uri, GError* error, gpointer data) {
    auto& probe = *static_cast<Probe*>(data);
    probe.out["load_failures"].push_back(
        {{"event", load_event_name(event)}, {"uri", uri ? uri : ""}, {"error", error ? error->message : ""}});
    return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) leave(*static_cast<Probe*>(data), "answered");
    return FALSE;  // the web view's own decision stands
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: leave_probe loading|answered|committed|finished <target>\n");
        return 2;
    }
    Probe probe;
    probe.moment = argv[1];
    probe.target = argv[2];
    // Standard output carries only the result; the web processes' messages go
    // to standard error.
    probe.json_fd = dup(STDOUT_FILENO);
    if (probe.json_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 2;

    WebKitWebContext* context = webkit_web_context_get_default();
    orvanta::shell::register_content_scheme(context, orvanta::config::packaged_content());
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);  // never shown, like the window at start
    probe.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(probe.view));
    g_signal_connect(probe.view, "load-changed", G_CALLBACK(on_load_changed), &probe);
    g_signal_connect(probe.view, "load-failed", G_CALLBACK(on_load_failed), &probe);
    g_signal_connect(probe.view, "decide-policy", G_CALLBACK(on_decide_policy), &probe);
    g_timeout_add_seconds(
        give_up_seconds, [](gpointer data) -> gboolean { finish(*static_cast<Probe*>(data), false); }, &probe);

    webkit_web_view_load_uri(probe.view, orvanta::config::packaged_page_uri("splash.html").c_str());
    leave(probe, "loading");
    gtk_main();
    return 2;  // the main loop only ends through finish()
}
