/*
 * Builds GTK dialogs and routes each dialog's response signal to the caller's callback.
 * connect_response copies the callback to the heap as the signal's user data and deletes it when
 * the handler is disconnected. Each response handler moves the callback out, destroys the dialog,
 * then calls the callback. Message dialogs share one builder that sets the icon type, title,
 * centring and line wrapping.
 */
#include "platform/dialogs.h"

#include "platform/gobject_ptr.h"

namespace mirtel::platform {

namespace {

// About the width of the longest line the update dialogs write.
constexpr int max_line_chars = 70;

// Done must be the exact type the handler casts data back to: std::function<void(FolderChoice)>
// for the chooser and std::function<void(bool)> for the question.
template <class Done>
void connect_response(GtkWidget* dialog, void (*handler)(GtkDialog*, gint, gpointer), Done done) {
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(handler), new Done(std::move(done)),
      [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
}

FolderChoice chosen_folder(GtkFileChooser* chooser) {
  FolderChoice choice;
  choice.cancelled = false;
  auto file = GObjectPtr<GFile>::adopt(gtk_file_chooser_get_file(chooser));
  // g_file_get_path yields null for a location with no local path, and that becomes a failure
  // instead of a path.
  GCharPtr path(file ? g_file_get_path(file.get()) : nullptr);
  if (path) {
    choice.path = path.get();
  } else {
    choice.failure = "the chosen location is not a local folder";
  }
  return choice;
}

void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  auto& done = *static_cast<std::function<void(FolderChoice)>*>(data);
  // Cancel, closing the window or any other response gives a default FolderChoice.
  FolderChoice choice =
      response == GTK_RESPONSE_ACCEPT ? chosen_folder(GTK_FILE_CHOOSER(dialog)) : FolderChoice{};
  // The callback is moved out first because destroying the dialog disconnects the handler and
  // deletes the stored function; calling it after that would touch freed memory.
  auto callback = std::move(done);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (callback) callback(std::move(choice));
}

void on_question_response(GtkDialog* dialog, gint response, gpointer data) {
  auto& done = *static_cast<std::function<void(bool)>*>(data);
  auto callback = std::move(done);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Closing the window sends a response other than accept, so it counts as declining.
  if (callback) callback(response == GTK_RESPONSE_ACCEPT);
}

GtkMessageType message_type(MessageKind kind) {
  return kind == MessageKind::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
}

// A word longer than a line (a version of hundreds of characters, a path) is broken between
// characters, so the dialog and its buttons stay within the screen.
void wrap_long_words(GtkWidget* message_dialog) {
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(message_dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* child = children; child; child = child->next) {
    if (!GTK_IS_LABEL(child->data)) continue;
    GtkLabel* label = GTK_LABEL(child->data);
    gtk_label_set_line_wrap(label, TRUE);
    gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(label, max_line_chars);
  }
  g_list_free(children);
}

GtkWidget* message_dialog(const MessageDialog& dialog, GtkButtonsType buttons) {
  GtkWidget* widget =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(dialog.kind), buttons,
                             "%s", dialog.message.c_str());
  wrap_long_words(widget);
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  return widget;
}

}  // namespace

void show_folder_chooser(GtkWindow* parent, const std::string& title, const std::filesystem::path& start_dir,
                         std::function<void(FolderChoice)> done) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Отмена",
                                  GTK_RESPONSE_CANCEL, "_Выбрать", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // An empty start_dir leaves GTK's own starting location.
  if (!start_dir.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start_dir.c_str());
  connect_response(dialog, on_chooser_response, std::move(done));
  gtk_widget_show(dialog);
}

void show_question(const MessageDialog& dialog, std::function<void(bool)> done) {
  GtkWidget* widget = message_dialog(dialog, GTK_BUTTONS_NONE);
  gtk_dialog_add_button(GTK_DIALOG(widget), dialog.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_add_button(GTK_DIALOG(widget), dialog.decline_label.c_str(), GTK_RESPONSE_REJECT);
  connect_response(widget, on_question_response, std::move(done));
  gtk_widget_show(widget);
}

void show_notice(const MessageDialog& dialog) {
  GtkWidget* widget = message_dialog(dialog, GTK_BUTTONS_OK);
  // The dialog destroys itself on any response, since no callback is attached.
  g_signal_connect_swapped(widget, "response", G_CALLBACK(gtk_widget_destroy), widget);
  gtk_widget_show(widget);
}

}  // namespace mirtel::platform
