/*
 * Opens the two dialogs of the dialog group and answers their calls when the user is done. Each
 * method reads its arguments first, then builds the dialog. The caller's window is its parent only
 * while that window is visible. A heap copy of the call's shared reply goes to the signal
 * handlers. That copy keeps the reply alive after the method returns, and the handler that ends
 * the dialog deletes it once.
 */
#include "shell/bridge_protocol.hpp"
#include "shell/shell_impl.hpp"

namespace quorix::shell {

namespace {

using ReplyHolder = std::shared_ptr<Reply>;

// A dialog belongs to the caller's window while that window is shown.
GtkWindow* parent_for(Application::Impl& app, const std::string& label) {
  WindowState* w = app.find(label);
  // A hidden or unknown caller gives no parent, so the dialog opens on its own rather than tied to
  // an invisible window.
  return w && gtk_widget_get_visible(GTK_WIDGET(w->window)) ? w->window : nullptr;
}

std::string text_or(const Json& args, const char* key, const std::string& fallback) {
  // A missing or non-string value falls back without throwing, unlike at followed by get.
  return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : fallback;
}

}  // namespace

void Application::Impl::show_message(const BuiltinCall& call) {
  // message is required: a missing or non-string member throws the JSON error out to the caller.
  const std::string message = call.args.at("message").get<std::string>();
  const std::string kind = text_or(call.args, "kind", "info");
  // Any kind other than "error" or "warning", a misspelled one included, shows as info.
  const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
  // The message goes through "%s", so percent signs in it are shown, not read as format
  // directives.
  GtkWidget* dialog = gtk_message_dialog_new(parent_for(*this, call.caller), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                             GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_or(call.args, "title", context.product_name).c_str());
  // Answered when the dialog is dismissed, or destroyed with its parent.
  auto* holder = new ReplyHolder(call.reply);
  // A response (OK or Escape) resolves and destroys the dialog. The destroy handler then resolves
  // again, and that second answer is dropped because the reply is already answered.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                     (*static_cast<ReplyHolder*>(data))->resolve(nullptr);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   holder);
  // destroy comes once, after a response or when the parent is destroyed, so it is the one place
  // that frees the holder.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* r = static_cast<ReplyHolder*>(data);
                     (*r)->resolve(nullptr);
                     delete r;
                   }),
                   holder);
  gtk_widget_show(dialog);
}

void Application::Impl::show_save(const BuiltinCall& call) {
  // Read before the dialog opens, so that arguments of the wrong type refuse the call.
  const std::string title = optional_text_arg(call.args, "title").value_or("");
  const std::optional<std::string> default_path = optional_text_arg(call.args, "default_path");
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent_for(*this, call.caller),
                                  GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  // The chooser asks before an existing file is overwritten, so an accepted path may name a file
  // that exists.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (default_path) {
    // A bare name is the suggested file name; a path picks the folder too.
    if (default_path->find('/') == std::string::npos) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), default_path->c_str());
    } else {
      // A path with a slash also selects the folder it names.
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), default_path->c_str());
    }
  }
  auto* holder = new ReplyHolder(call.reply);
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* r = static_cast<ReplyHolder*>(data);
                     // Only accept yields a path. Cancel, closing and any other response resolve
                     // null, and so does an accepted chooser that gives no file name.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                       (*r)->resolve(file ? Json(file) : Json(nullptr));
                       g_free(file);
                     } else {
                       (*r)->resolve(nullptr);
                     }
                     delete r;
                     // No widget owns the native chooser, so its creation reference is dropped
                     // here, after the last use of d.
                     g_object_unref(d);
                   }),
                   holder);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace quorix::shell
