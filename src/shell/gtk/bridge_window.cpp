// Windows and web views as pages may see them.
#include "shell/gtk/bridge_gtk.hpp"

namespace orvanta::shell {
namespace {

// The window a call is about: the one named by "label", else the caller's own.
GtkWidget* target_window(const Call& call, const GtkWindows& windows) {
    std::string label = call.args.value("label", call.caller.window_label);
    return windows.find(label);
}

}  // namespace

void provide_window_operations(Bridge& bridge, const AppHandle&, GtkWindows windows) {
    bridge.provide("window", "list", [windows](const Call&, Reply reply) {
        Json labels = Json::array();
        for (GtkWidget* window : windows.all()) labels.push_back(window_label(window));
        reply(labels);
    });
    bridge.provide("window", "title", [windows](const Call& call, Reply reply) {
        GtkWidget* window = target_window(call, windows);
        if (!window) return reply(invalid_argument(call.key, "no such window"));
        const char* title = gtk_window_get_title(GTK_WINDOW(window));
        reply(std::string(title ? title : ""));
    });
    bridge.provide("window", "innerSize", [windows](const Call& call, Reply reply) {
        GtkWidget* window = target_window(call, windows);
        if (!window) return reply(invalid_argument(call.key, "no such window"));
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(window), &width, &height);
        reply(Json{{"width", width}, {"height", height}});
    });
}

}  // namespace orvanta::shell
