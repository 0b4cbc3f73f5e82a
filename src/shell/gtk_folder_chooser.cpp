// The folder chooser of "Add folder…" in the watch-folder section: GTK's native chooser, in its folder
// mode, over the window. Asked for again while it is open, it stays the one chooser and answers every ask.
#include "shell/shell_state.hpp"

namespace tarnwick::shell {

namespace {

class WindowFolderChooser final : public watch_folders::FolderChooser {
 public:
  explicit WindowFolderChooser(ShellState& s) : s_(s) {}
  ~WindowFolderChooser() override {
    if (dialog_) g_signal_handlers_disconnect_by_data(dialog_.get(), this);
  }

  void choose_folder(std::function<void(std::optional<std::string>)> chosen) override {
    waiting_.push_back(std::move(chosen));
    if (dialog_) return;
    GtkWindow* parent = s_.ui.window ? GTK_WINDOW(s_.ui.window.get()) : nullptr;
    dialog_.reset(gtk_file_chooser_native_new("Choose a folder to watch", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                              "_Watch", "_Cancel"));
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog_.get()), TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog_.get()), TRUE);
    g_signal_connect(dialog_.get(), "response", G_CALLBACK(on_response), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog_.get()));
  }

 private:
  static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto& self = *static_cast<WindowFolderChooser*>(data);
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
      GObjectPtr<GFile> folder(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
      GCharPtr local(folder ? g_file_get_path(folder.get()) : nullptr);
      if (local) path = local.get();
    }
    // Kept until the handlers below have run: one of them may ask for the chooser again.
    GObjectPtr<GtkFileChooserNative> done = std::move(self.dialog_);
    g_signal_handlers_disconnect_by_data(done.get(), &self);
    for (auto& chosen : std::exchange(self.waiting_, {})) chosen(path);
  }

  ShellState& s_;
  GObjectPtr<GtkFileChooserNative> dialog_;
  std::vector<std::function<void(std::optional<std::string>)>> waiting_;
};

}  // namespace

std::unique_ptr<watch_folders::FolderChooser> make_folder_chooser(ShellState& s) {
  return std::make_unique<WindowFolderChooser>(s);
}

}  // namespace tarnwick::shell
