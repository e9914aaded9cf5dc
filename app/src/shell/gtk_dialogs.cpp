// The file dialogs of the shell: open one or more files, save one (in the
// user's Downloads folder).
#include "shell/gtk_shell_internal.hpp"

namespace kor::lib {

namespace {

// Carries the answer from the main loop to the thread that asked. It lives on the asking thread's
// stack, and the response handler reaches it through a raw pointer.
struct DialogWait {
  std::promise<std::optional<std::vector<std::filesystem::path>>> done;
};

// Turns the response into the promised value: no value when the dialog was cancelled or closed,
// otherwise the list of chosen paths.
void dialog_response_cb(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* wait = static_cast<DialogWait*>(data);
  std::optional<std::vector<std::filesystem::path>> result;
  if (response == GTK_RESPONSE_ACCEPT) {
    result.emplace();
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      gchar* path = g_file_get_path(G_FILE(f->data));
      // A file without a local path gives null and is left out, so an accepted dialog can still
      // yield an empty list.
      if (path) {
        result->emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  // Wakes the asking thread, whose stack holds `wait`; nothing after this line may touch it.
  wait->done.set_value(std::move(result));
  // Drops the reference from gtk_file_chooser_native_new; no parent widget owns a native dialog.
  g_object_unref(dialog);
}

}  // namespace

// Falls back to the home folder when no Downloads folder is configured or the configured one is
// not a directory.
std::filesystem::path save_dialog_folder() {
  std::error_code ec;
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads && std::filesystem::is_directory(downloads, ec)) return downloads;
  return g_get_home_dir();
}

std::optional<std::vector<std::filesystem::path>> GtkShell::pick_files(bool multiple,
                                                                       const std::vector<FileFilter>& filters) {
  if (on_main_thread()) return std::nullopt;  // would wait on itself
  DialogWait wait;
  auto fut = wait.done.get_future();
  // Capturing `wait` by reference holds because this frame stays blocked in fut.get() until the
  // response arrives.
  run_on_main([&, multiple, filters] {
    Window* parent = find("main");
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        nullptr, parent ? GTK_WINDOW(parent->window) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), multiple);
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Extensions come without the dot: "png" becomes the pattern "*.png".
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), filter);
    }
    g_signal_connect(d, "response", G_CALLBACK(dialog_response_cb), &wait);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  return fut.get();
}

std::optional<std::filesystem::path> GtkShell::save_dialog(const std::string& suggested_name) {
  if (on_main_thread()) return std::nullopt;
  DialogWait wait;
  auto fut = wait.done.get_future();
  run_on_main([&, suggested_name] {
    Window* parent = find("main");
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        nullptr, parent ? GTK_WINDOW(parent->window) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
    // Not the program's working folder, which the dialog would show otherwise.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), save_dialog_folder().c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), suggested_name.c_str());
    g_signal_connect(d, "response", G_CALLBACK(dialog_response_cb), &wait);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  auto picked = fut.get();
  // An accepted file without a local path arrives as an empty list, on which front() would be
  // undefined.
  if (!picked || picked->empty()) return std::nullopt;
  return picked->front();
}

}  // namespace kor::lib
