// reference_webview: the least a GTK3 + WebKit2GTK program does to show a
// server's page, as the yardstick for the application (bench/startup.py).
//
// Like the application it creates its 1280x800 window hidden on a page of its
// own (here an in-memory one), and once that page has loaded it navigates to
// REFERENCE_URL and shows the window: no bridge, no tray, no server of its
// own, no packaged content. One instance at a time, the least way: a lock file
// and a socket in $XDG_RUNTIME_DIR; a second launch sends one byte, waits for
// the answer and exits 0, and the first one brings its window forward.
// Closing the window ends it.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* page = R"HTML(<!doctype html>
<html>
<head><meta charset="utf-8"><title>Reference</title></head>
<body><h1>Reference</h1></body>
</html>
)HTML";

sockaddr_un socket_address() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    const std::string path = std::string(dir ? dir : "/tmp") + "/reference_webview.socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// True if another instance holds the lock; we then hand over and are done.
bool another_instance_runs() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    const std::string path = std::string(dir ? dir : "/tmp") + "/reference_webview.lock";
    const int lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0;  // the lock stays ours while we run
}

int hand_over() {
    const sockaddr_un address = socket_address();
    // The first instance may hold the lock a moment before it listens.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            char answer = 0;
            const bool done = ::write(fd, "!", 1) == 1 && ::read(fd, &answer, 1) == 1;
            ::close(fd);
            return done ? 0 : 1;
        }
        ::close(fd);
        g_usleep(5000);
    }
    return 1;
}

gboolean on_hand_over(gint listener, GIOCondition, gpointer window) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        char request = 0;
        if (::read(fd, &request, 1) == 1) (void)!::write(fd, "!", 1);
        ::close(fd);
        gtk_window_present(GTK_WINDOW(window));
    }
    return G_SOURCE_CONTINUE;
}

void listen_for_hand_overs(GtkWidget* window) {
    const sockaddr_un address = socket_address();
    ::unlink(address.sun_path);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 32) != 0) {
        g_printerr("reference_webview: cannot listen on %s\n", address.sun_path);
        return;
    }
    g_unix_fd_add(listener, G_IO_IN, on_hand_over, window);
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
    static bool first_page_done = false;
    if (event != WEBKIT_LOAD_FINISHED || first_page_done) return;
    first_page_done = true;
    if (const char* url = std::getenv("REFERENCE_URL")) webkit_web_view_load_uri(view, url);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
    if (another_instance_runs()) return hand_over();
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Reference");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), window);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
    listen_for_hand_overs(window);

    gtk_main();
    return 0;
}
