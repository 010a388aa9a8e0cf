// reference_webview: the least a GTK3 + WebKit2GTK program does to show a
// page, as the yardstick for the application's start-up (bench/startup.py).
//
// A 1280x800 window titled "Reference" with a web view on an in-memory page;
// the window is shown once the page has finished loading, as the application
// shows its window only once its page is there. The page's script reports
// "page=loaded" through a script message handler, appended as one line to the
// file named by REFERENCE_REPORT_FILE (if set), as the fixture's gateway page
// reports to FIXTURE_REPORT_FILE.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* page = R"HTML(<!doctype html>
<html>
<head><meta charset="utf-8"><title>Reference</title></head>
<body>
<h1>Reference</h1>
<script>window.webkit.messageHandlers.report.postMessage("page=loaded");</script>
</body>
</html>
)HTML";

void report(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    const char* path = std::getenv("REFERENCE_REPORT_FILE");
    if (path == nullptr) return;
    if (std::FILE* file = std::fopen(path, "a")) {
        std::fputs("page=loaded\n", file);
        std::fclose(file);
    }
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
    if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show(GTK_WIDGET(window));
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Reference");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    g_signal_connect(scripts, "script-message-received::report", G_CALLBACK(report), nullptr);
    webkit_user_content_manager_register_script_message_handler(scripts, "report");

    GtkWidget* view = webkit_web_view_new_with_user_content_manager(scripts);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), window);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");

    gtk_main();
    return 0;
}
