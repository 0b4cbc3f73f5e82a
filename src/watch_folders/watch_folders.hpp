// "plugin:watch_folders|session", "|list", "|add", "|remove" and "|ignore": folders a user watches, whose
// new files the host offers the page by itself, granted like dropped files, once each is complete. The page
// decides what becomes of an offered file (a patient, the queue, or the "Needs a patient" list); the host
// keeps the folders and the ledger of files queued or ignored, so that no file is offered again after it was
// queued or ignored, whatever restarts, rescans or renamed folders come between.
//
// Only the folders of the user the page says is signed in are watched; the others wait. All the watching
// (file monitors, folder walks, every look at a user's file) runs on a thread of the module's own, never on
// the window's or the HTTP engine's.
//
// The page hears of it through the event "watch" (see WatchFolders::handle for the commands):
//   {folders?: [{id, name, status, pollSeconds?}], files?: [{key, folder, folderName, relativePath,
//                                              file: {name, type, size, lastModified, grant}}]}
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "file_grants/grants.hpp"

namespace tarnwick::upload_queue {
class UploadQueue;
}

namespace tarnwick::watch_folders {

struct Timings {
  // A file whose size and modification time stay the same this long, and that opens, is complete.
  std::chrono::milliseconds quiet{3000};
  // How often the watched folders are looked for: one that went away is "missing", and one that came back
  // is read again whole.
  std::chrono::milliseconds folder_check{2000};
  // How often a folder whose changes cannot be heard of (a network share, or one the kernel will not
  // watch) is looked at again. On a network share a file is complete when two such looks agree.
  std::chrono::milliseconds poll{30000};
  // Tests only: answers true for a folder (its resolved path) to be taken for a network share.
  bool (*seems_network)(const std::string& path) = nullptr;
  // Tests only: answers false for a folder the kernel is to refuse to watch, as when no inotify watches
  // are left; the kernel's own answer otherwise.
  bool (*kernel_watches)(const std::string& path) = nullptr;
};

// Past this many files already in a folder being added, the count says "more than" and the user is asked
// again, as for the home folder and the file system's root.
inline constexpr std::size_t existing_files_limit = 1000;

// The desktop's folder chooser as the module needs it; the shell attaches one while its window exists.
class FolderChooser {
 public:
  virtual ~FolderChooser() = default;
  // Shows the chooser; `chosen` gets the chosen folder's path, or nullopt when the user cancelled. Called,
  // and answered, on the GTK main thread.
  virtual void choose_folder(std::function<void(std::optional<std::string>)> chosen) = 0;
};

// Failure texts. The page's `add` fails with the first when nobody is signed in.
inline constexpr const char* nobody_signed_in_text = "Nobody is signed in";
// What "--watch-folder" prints when nobody is (or no instance of the app runs).
inline constexpr const char* command_line_nobody_text =
    "Nobody is signed in to Tarnwick Uploader: sign in, then add the folder again.";
std::string not_a_readable_folder_text(const std::string& path);

// Whether `path` is a folder whose entries can be listed. Touches the disk: call it off the window's thread.
bool is_readable_folder(const std::string& path);

// The folder a command line asks to watch ("--watch-folder PATH" or "--watch-folder=PATH"): nullopt when it
// asks for none, empty when the option has no path.
std::optional<std::string> watch_folder_argument(const std::vector<std::string>& arguments);
// "--include-existing" beside it: the files already in the folder are taken too, not only those added later.
inline constexpr const char* include_existing_option = "--include-existing";
bool include_existing_argument(const std::vector<std::string>& arguments);

// What adding a folder from the command line came to: the exit status (0: it is watched now) and a line
// for the user (standard output with status 0, standard error otherwise).
struct CommandLineOutcome {
  int status = 0;
  std::string message;
};

class WatchFolders final : public bridge::Module {
 public:
  // The database of `queue` keeps the folders and the ledger; offered files are granted in `grants`.
  WatchFolders(std::shared_ptr<upload_queue::UploadQueue> queue, std::shared_ptr<file_grants::GrantTable> grants,
               Timings timings = {});
  ~WatchFolders() override;

  // session {owner: string | null} -> null: who is signed in (a confirmed session) or that nobody is. Only
  //   that user's folders are watched; a new user (or a new page) gets every file not in the ledger again.
  // list {} -> {folders: [{id, name, status, pollSeconds?}]}: the signed-in user's folders; status
  //   "watching", "missing" (not there, or not readable) or "paused" (its user is not signed in);
  //   pollSeconds when the folder is looked at on a timer rather than heard of.
  // add {} -> {folder: {id, name} | null, existing?: {token, name, files, more, broad}}: shows the folder
  //   chooser; null when cancelled. A folder the user watches already answers as it is. A new folder that
  //   holds files already is not added yet: `existing` says how many (counted on its own file system, up to
  //   existing_files_limit, `more` past it) and whether it is the home folder or the root (`broad`), and
  //   `confirm` adds it. Fails with "Nobody is signed in".
  // confirm {token, existing: boolean} -> {folder: {id, name}}: adds the folder `add` asked about; with
  //   existing false, the files there now are recorded as already there and never offered.
  // decide_series {studyUid, seriesUid, patient: object | null} -> null: the signed-in user's decision for a
  //   whole series (its patient, or null: ignored), kept for the files of it that come later.
  // series {} -> {series: [{studyUid, seriesUid, patient}]}: the signed-in user's kept decisions.
  // remove {id} -> null: the signed-in user stops watching the folder.
  // ignore {keys: [string]} -> null: files offered since the session began go into the ledger as ignored.
  bool handle(const std::string& command, bridge::Call& call, const bridge::Scope& scope, bridge::Reply reply) override;
  void on_exit() override { stop(); }
  // The page that said who is signed in is gone: the watching pauses until the next one says it again.
  void on_webview_reset(std::uint64_t webview_id) override;
  void set_event_sink(bridge::EventSink sink) override;

  // The shell's chooser while its window exists; nullptr afterwards. GTK main thread only.
  void attach(FolderChooser* chooser) { chooser_ = chooser; }

  // "--watch-folder PATH" given to the running app: adds the folder (an absolute path) for the signed-in
  // user. `done` is called once, from the module's thread.
  // Without `include_existing`, the files already there are recorded as such and never offered.
  void add_from_command_line(const std::string& path, bool include_existing,
                             const std::function<void(CommandLineOutcome)>& done);

  // Ends the watching and its thread. Blocks; safe to call more than once.
  void stop();

  // The watching itself, on its own thread (watcher.hpp).
  class Watcher;

 private:
  std::shared_ptr<upload_queue::UploadQueue> queue_;
  std::unique_ptr<Watcher> watcher_;
  FolderChooser* chooser_ = nullptr;
};

}  // namespace tarnwick::watch_folders
