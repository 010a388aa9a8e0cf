#include "platform/gtk/downloads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "platform/gtk/error_dialog.hpp"
#include "shell/download_name.hpp"

namespace orvanta::shell {

namespace {

// Downloads that wait for their turn while one save dialog is open; a page
// that starts more than this at once gets the rest cancelled.
constexpr std::size_t most_waiting_downloads = 8;

struct SaveDialogs {
    std::function<GtkWindow*()> main_window;
    std::deque<WebKitDownload*> waiting;  // each holds a reference
    bool asking = false;
};

const char* const suggested_name_key = "orvanta-suggested-name";
const char* const finished_key = "orvanta-finished";
const char* const failure_key = "orvanta-failure";
const char* const cancelled_key = "orvanta-cancelled";
const char* const transfer_key = "orvanta-transfer";

// Where a download the user has placed goes, and where the web view writes
// it meanwhile: a folder of our own beside the destination (so that moving
// the file there is a rename on one file system), made afresh with mode
// 0700, in which the file has a short name of our choosing whatever its own.
struct Transfer {
    std::string destination;
    std::string staging_folder;
    bool destination_existed;  // the user agreed in the dialog to replace it
    std::string staged() const { return staging_folder + "/download"; }
};

std::string os_error(int error) { return std::strerror(error); }

std::string download_folder() {
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (folder && g_file_test(folder, G_FILE_TEST_IS_DIR)) return folder;
    return g_get_home_dir();
}

std::string folder_of(const std::string& path) {
    gchar* folder = g_path_get_dirname(path.c_str());
    std::string text = folder;
    g_free(folder);
    return text;
}

std::string name_of(const std::string& path) {
    gchar* name = g_path_get_basename(path.c_str());
    std::string text = name;
    g_free(name);
    return text;
}

// Removes the staging folder and whatever the web view left in it.
void discard(const Transfer& transfer) {
    if (DIR* folder = ::opendir(transfer.staging_folder.c_str())) {
        while (const dirent* entry = ::readdir(folder))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                ::unlinkat(::dirfd(folder), entry->d_name, 0);
        ::closedir(folder);
    }
    ::rmdir(transfer.staging_folder.c_str());
}

// Tells the user, without holding up anything else, that the download meant
// for `destination` was not saved, and why.
void report_failure(const std::string& destination, bool destination_existed, const std::string& reason) {
    std::string message =
        "\"" + name_of(destination) + "\" could not be saved in " + folder_of(destination) + ": " + reason + ".";
    if (destination_existed) message += " The file that was already there is unchanged.";
    GtkWidget* dialog = make_error_dialog("Download failed", message);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
}

// Makes the staging folder beside `destination`, or says why it cannot.
std::optional<Transfer> stage(const std::string& destination, std::string& error) {
    struct stat existing;
    Transfer transfer{destination, folder_of(destination) + "/.orvanta-download-XXXXXX",
                      ::lstat(destination.c_str(), &existing) == 0};
    if (!::mkdtemp(transfer.staging_folder.data())) {
        error = os_error(errno);
        return std::nullopt;
    }
    return transfer;
}

// The download is complete in its staging folder: rename() puts it in place
// in one step, and replaces whatever is at the destination (a link included)
// rather than writing through it.
void put_in_place(const Transfer& transfer) {
    if (::rename(transfer.staged().c_str(), transfer.destination.c_str()) != 0)
        report_failure(transfer.destination, transfer.destination_existed, os_error(errno));
    discard(transfer);
}

void ask_next(SaveDialogs& dialogs);

GtkWindow* dialog_parent(SaveDialogs& dialogs, WebKitDownload* download) {
    if (WebKitWebView* web_view = webkit_download_get_web_view(download)) {
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(web_view));
        if (top && gtk_widget_is_toplevel(top)) return GTK_WINDOW(top);
    }
    return dialogs.main_window ? dialogs.main_window() : nullptr;
}

struct Question {
    SaveDialogs& dialogs;
    WebKitDownload* download;  // a reference of its own
};

void send_to(WebKitDownload* download, const std::string& destination) {
    const auto* failure = static_cast<const char*>(g_object_get_data(G_OBJECT(download), failure_key));
    if (g_object_get_data(G_OBJECT(download), finished_key)) {
        // It failed (or was cancelled) while the dialog was open.
        struct stat existing;
        if (failure) report_failure(destination, ::lstat(destination.c_str(), &existing) == 0, failure);
        return;
    }
    std::string error;
    auto transfer = stage(destination, error);
    if (!transfer) {
        report_failure(destination, false, error);
        webkit_download_cancel(download);
        return;
    }
    gchar* uri = g_filename_to_uri(transfer->staged().c_str(), nullptr, nullptr);
    g_object_set_data_full(G_OBJECT(download), transfer_key, new Transfer(std::move(*transfer)),
                           [](gpointer data) { delete static_cast<Transfer*>(data); });
    // The staging folder is new and empty: nothing there may be replaced.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
}

void answered(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* question = static_cast<Question*>(data);
    WebKitDownload* download = question->download;
    gchar* path = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
    if (path) {
        // The dialog has asked before accepting an existing file.
        send_to(download, path);
        g_free(path);
    } else {
        // Nothing has been written yet: a download without a destination
        // leaves no file behind.
        webkit_download_cancel(download);
    }
    g_object_unref(download);
    g_object_unref(dialog);
    SaveDialogs& dialogs = question->dialogs;
    delete question;
    dialogs.asking = false;
    ask_next(dialogs);
}

void ask_next(SaveDialogs& dialogs) {
    while (!dialogs.asking && !dialogs.waiting.empty()) {
        WebKitDownload* download = dialogs.waiting.front();
        dialogs.waiting.pop_front();
        // Cancelled or failed while it waited.
        if (g_object_get_data(G_OBJECT(download), finished_key)) {
            g_object_unref(download);
            continue;
        }
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Save Download", dialog_parent(dialogs, download),
                                                                   GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_folder(chooser, download_folder().c_str());
        const auto* suggested = static_cast<const char*>(g_object_get_data(G_OBJECT(download), suggested_name_key));
        gtk_file_chooser_set_current_name(chooser, safe_download_name(suggested ? suggested : "").c_str());
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        auto* question = new Question{dialogs, download};
        g_signal_connect(dialog, "response", G_CALLBACK(answered), question);
        dialogs.asking = true;
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }
}

// Answered later, by the dialog: returning TRUE without a destination holds
// the download until webkit_download_set_destination or _cancel.
gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto& dialogs = *static_cast<SaveDialogs*>(data);
    if (dialogs.waiting.size() >= most_waiting_downloads) {
        webkit_download_cancel(download);
        return TRUE;
    }
    g_object_set_data_full(G_OBJECT(download), suggested_name_key, g_strdup(suggested ? suggested : ""), g_free);
    dialogs.waiting.push_back(WEBKIT_DOWNLOAD(g_object_ref(download)));
    ask_next(dialogs);
    return TRUE;
}

// Comes before "finished" when a download fails; a cancellation (ours, when
// the user declines the dialog) is no failure to report.
void failed(WebKitDownload* download, GError* error, gpointer) {
    if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
        g_object_set_data(G_OBJECT(download), cancelled_key, GINT_TO_POINTER(1));
        return;
    }
    g_object_set_data_full(G_OBJECT(download), failure_key, g_strdup(error ? error->message : "unknown error"), g_free);
}

void finished(WebKitDownload* download, gpointer) {
    g_object_set_data(G_OBJECT(download), finished_key, GINT_TO_POINTER(1));
    const auto* transfer = static_cast<const Transfer*>(g_object_get_data(G_OBJECT(download), transfer_key));
    if (!transfer) return;
    if (const auto* failure = static_cast<const char*>(g_object_get_data(G_OBJECT(download), failure_key))) {
        report_failure(transfer->destination, transfer->destination_existed, failure);
        discard(*transfer);
    } else if (g_object_get_data(G_OBJECT(download), cancelled_key)) {
        discard(*transfer);
    } else {
        put_in_place(*transfer);
    }
}

void download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), data);
    g_signal_connect(download, "failed", G_CALLBACK(failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(finished), nullptr);
}

}  // namespace

void ask_where_downloads_go(WebKitWebContext* context, std::function<GtkWindow*()> main_window) {
    // Lives as long as the web context, which is the process.
    auto* dialogs = new SaveDialogs{std::move(main_window), {}, false};
    g_signal_connect(context, "download-started", G_CALLBACK(download_started), dialogs);
}

}  // namespace orvanta::shell
