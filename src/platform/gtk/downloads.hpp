// Downloads that pages start, on the web context every web view shares. UI
// thread only.
#pragma once

#include <functional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace orvanta::shell {

// Every download, whichever page starts it, waits for the user to choose
// where it goes in a save dialog. It is written in a private folder beside
// that place and moved there only once complete, so a failed download leaves
// whatever was there untouched, and a link there is replaced, never written
// through. A download that fails is reported in a dialog naming the file and
// the reason. `main_window` is the window the save dialogs belong to when the
// download has no web view of its own.
void ask_where_downloads_go(WebKitWebContext* context, std::function<GtkWindow*()> main_window);

}  // namespace orvanta::shell
