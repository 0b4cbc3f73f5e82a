// The watching itself, on the thread of a WatchLoop (watch_loop.hpp). Private to the module. One class, its
// parts in files by job:
//   watcher.cpp           the folders of each user: the session, adding, removing, the checks that a folder is
//                         still there, what the page is told of them;
//   watcher_monitors.cpp  hearing of changes: a GFileMonitor per folder and subfolder, or a poll of a folder
//                         whose changes cannot be heard of (folder_kind.hpp), and the walks of a folder;
//   watcher_settling.cpp  following each file found until it is complete (FileSettling);
//   watcher_offers.cpp    the ledger's part: which files found are new, and the offer of complete files to the
//                         page, granted and typed.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "lib/glib_handles.hpp"
#include "upload_queue/watch_records.hpp"
#include "watch_folders/file_settling.hpp"
#include "watch_folders/folder_kind.hpp"
#include "watch_folders/watch_folders.hpp"
#include "watch_folders/watch_loop.hpp"
#include "watch_folders/watch_paths.hpp"

namespace tarnwick::watch_folders {

// A folder's status as the page shows it.
inline constexpr const char* watching = "watching";
inline constexpr const char* missing = "missing";
inline constexpr const char* paused = "paused";

class WatchFolders::Watcher {
 public:
  Watcher(std::shared_ptr<upload_queue::UploadQueue> queue, std::shared_ptr<file_grants::GrantTable> grants,
          Timings timings);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Runs `job` on the watcher's thread after the jobs posted before it. False, with the job dropped, once
  // the watcher has stopped.
  bool post(std::function<void()> job);
  void stop();

  // Any thread.
  void set_sink(bridge::EventSink sink);
  // {folders: [{id, name, status}]} of the signed-in user, as last told to the page.
  bridge::Json listed() const;
  bool someone_signed_in() const;

  // The watcher's thread only.
  struct Added {
    std::string id;
    std::string name;
    bool existing = false;  // the user watched it already
    // Added with only files from now on: how many files were there and are left alone (counted as for a
    // Question).
    std::size_t left_alone = 0;
    bool left_alone_more = false;
  };
  // A new folder holding files already: the user says whether they are taken too.
  struct Question {
    std::string token;  // for confirm()
    std::string name;
    std::size_t files = 0;  // counted up to existing_files_limit + 1
    bool more = false;      // past existing_files_limit
    bool broad = false;     // the home folder or the file system's root
  };
  enum class Refusal { nobody_signed_in, unreadable, not_kept, unknown_token };
  struct Refused {
    Refusal why;
    std::string text;  // for not_kept
  };
  void set_owner(std::optional<std::string> owner);
  // Without `take_existing`, a folder that holds files is not added but asked about.
  std::expected<std::variant<Added, Question>, Refused> add_folder(const std::string& path,
                                                                   std::optional<bool> take_existing);
  std::expected<Added, Refused> confirm(const std::string& token, bool take_existing);
  void remove_folder(const std::string& id);
  void ignore(const std::vector<std::string>& keys);
  const std::optional<std::string>& owner() const { return owner_; }

 private:
  struct Monitor;
  struct Folder;
  // A file followed until it is complete.
  struct Found {
    std::string folder_id;
    std::string relative_path;  // below the watched folder
    std::string name;
  };
  struct Offered {
    std::string path;
    file_grants::FileStamp stamp;
    std::string grant;
  };
  struct Complete {
    std::string path;
    file_grants::FileStamp stamp;
  };

  // watcher.cpp: the folders. As the loop ends, the monitors are cancelled on the thread they belong to,
  // and what is posted meanwhile still runs (so that every command is answered) and finds nothing to watch.
  void ending();
  void ended();
  void load_folders();
  Folder* owned_folder(const std::string& id);
  bool active(const Folder& folder) const;
  // Reads the whole folder again, or stops watching it.
  void scan_folder(Folder& folder);
  void deactivate(Folder& folder);
  void check_folders();
  void publish();
  void emit(bridge::Json detail);

  // watcher_monitors.cpp: hearing of changes, and the walks.
  bool polled(const Folder& folder) const;
  void scan_below(Folder& folder, const std::string& path, const std::string& relative,
                  std::unordered_set<std::string>* seen = nullptr);
  void start_polling();
  void poll_folders();
  void add_monitor(Folder& folder, const std::string& path, const std::string& relative);
  void drop_below(Folder& folder, const std::string& path);
  static void on_changed(GFileMonitor* monitor, GFile* file, GFile* other, GFileMonitorEvent event, gpointer data);
  void changed(Monitor& monitor, GFile* file, GFile* other, GFileMonitorEvent event);
  void arrived(Folder& folder, const std::string& path, const std::string& relative);

  // watcher_settling.cpp: following a file until it is complete.
  // Looks at a file found (again): complete, it is offered; otherwise it is followed until it is.
  void follow(const Folder& folder, const std::string& path, const std::string& relative,
              const file_grants::FileStamp& stamp);
  void forget(const std::string& path);
  // Stops following the files found in the folder, but those a poll has just `seen`.
  void forget_found(const std::string& folder_id, const std::unordered_set<std::string>* seen = nullptr);
  void start_ticking();
  void look_again();

  // watcher_offers.cpp: the ledger and the offers. The files a walk found below `relative`: those neither
  // ledgered nor offered are followed; in a folder added with "only new files", they go into the ledger as
  // already there.
  void take_walked(Folder& folder, const std::vector<file_grants::WalkedFile>& walked, const std::string& relative,
                   std::unordered_set<std::string>* seen);
  void offer(std::vector<Complete> complete);

  const std::shared_ptr<upload_queue::UploadQueue> queue_;
  const std::shared_ptr<file_grants::GrantTable> grants_;
  const Timings timings_;

  // The watcher's thread only.
  std::vector<std::unique_ptr<Folder>> folders_;  // every user's, in the order added
  std::optional<std::string> owner_;
  std::uint64_t session_ = 0;  // counts the changes of owner: work posted for an earlier one is dropped
  FileSettling settling_;
  // Files of network folders: complete when two looks a poll apart agree, since the client's cached
  // attributes may hide a file still being written elsewhere for longer than the quiet time.
  FileSettling network_settling_;
  std::map<std::string, Found> found_;                // by path, as reached
  std::unordered_map<std::string, Offered> offered_;  // by ledger key, since the session began
  std::map<std::string, std::string> asked_;          // token -> path of folders add_folder asked about
  OwnedSourcePtr tick_;                               // looks at the files followed, while there are any
  OwnedSourcePtr check_;                              // looks for the folders, while someone is signed in
  OwnedSourcePtr poll_;                               // the next look at the polled folders

  mutable std::mutex mutex_;
  bridge::EventSink sink_;  // guarded
  bridge::Json listed_;     // guarded
  bool signed_in_ = false;  // guarded
  // Last: its thread starts once everything above is made, and is joined before any of it goes.
  WatchLoop loop_;
};

// One folder watched for changes. Owned by its Folder; the monitor's signal carries a pointer to it, so
// the handler is disconnected before it goes.
struct WatchFolders::Watcher::Monitor {
  Watcher* watcher = nullptr;
  std::string folder_id;
  std::string path;      // as reached
  std::string relative;  // below the watched folder; empty for the watched folder itself
  GObjectPtr<GFileMonitor> monitor;
  gulong handler = 0;

  ~Monitor();
};

struct WatchFolders::Watcher::Folder {
  upload_queue::WatchedFolder saved;
  std::string status = paused;
  std::string root;  // the folder's resolved path while it is watched: links in it must stay inside
  std::optional<Identity> identity;
  std::map<std::string, std::unique_ptr<Monitor>> monitors;  // by path, as reached
  // The folder's own monitor told of the folder itself going or coming while it is there: the monitors may
  // have lost track of it, so the next check reads it again whole.
  bool read_again = false;
  FolderKind kind = FolderKind::local;  // decided at each whole read
  // Polled folders: ledger keys of files known to be decided, so that a look costs no look-ups for them.
  std::unordered_set<std::string> settled;
  // Added with "only files added from now on": its first walk records what is there as already there.
  bool baseline = false;
};

}  // namespace tarnwick::watch_folders
