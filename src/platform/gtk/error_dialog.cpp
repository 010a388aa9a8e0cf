#include "platform/gtk/error_dialog.hpp"

#include "server/output.hpp"

namespace orvanta::shell {

GtkWidget* make_error_dialog(const std::string& title, const std::string& message) {
    // No parent and no modal flag: a parentless modal dialog would grab the
    // input of every window of the application.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // GTK 3 draws no icon for a message type on its own.
    GtkWidget* message_area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GtkWidget* row = gtk_widget_get_parent(message_area);
    GtkWidget* image = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(row), image, 0);
    atk_object_set_name(gtk_widget_get_accessible(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    return dialog;
}

void show_error_dialog_before_start(const std::string& title, const std::string& message) {
    if (!gtk_init_check(nullptr, nullptr)) return;
    // Paths and system messages need not be UTF-8; GTK and screen readers need it.
    GtkWidget* dialog = make_error_dialog(server::decode_utf8_lossy(title), server::decode_utf8_lossy(message));
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace orvanta::shell
