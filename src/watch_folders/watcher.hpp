// The watching itself, on a thread of its own with a GLib main context of its own: one GFileMonitor per
// folder and subfolder of the signed-in user's watched folders, a full walk of a folder when its user signs
// in, at start and when the folder comes back, the completeness rule for each file found, and the offer of
// complete files to the page. Private to the module.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "lib/glib_handles.hpp"
#include "upload_queue/watch_records.hpp"
#include "watch_folders/file_settling.hpp"
#include "watch_folders/folder_kind.hpp"
#include "watch_folders/watch_folders.hpp"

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

  void run();
  void load_folders();
  Folder* owned_folder(const std::string& id);
  bool active(const Folder& folder) const;

  void scan_folder(Folder& folder);
  void scan_below(Folder& folder, const std::string& path, const std::string& relative,
                  std::unordered_set<std::string>* seen = nullptr);
  bool polled(const Folder& folder) const;
  void start_polling();
  void poll_folders();
  void add_monitor(Folder& folder, const std::string& path, const std::string& relative);
  void deactivate(Folder& folder);
  void drop_below(Folder& folder, const std::string& path);
  void check_folders();

  static void on_changed(GFileMonitor* monitor, GFile* file, GFile* other, GFileMonitorEvent event, gpointer data);
  void changed(Monitor& monitor, GFile* file, GFile* other, GFileMonitorEvent event);
  void arrived(Folder& folder, const std::string& path, const std::string& relative);

  // Looks at a file found (again): complete, it is offered; otherwise it is followed until it is.
  void follow(const Folder& folder, const std::string& path, const std::string& relative,
              const file_grants::FileStamp& stamp);
  void forget(const std::string& path);
  void look_again();
  void offer(std::vector<Complete> complete);
  void start_ticking();

  void publish();
  void emit(bridge::Json detail);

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
  GSource* tick_ = nullptr;
  GSource* check_ = nullptr;
  GSource* poll_ = nullptr;

  mutable std::mutex mutex_;
  bridge::EventSink sink_;           // guarded
  bridge::Json listed_;              // guarded
  bool signed_in_ = false;           // guarded
  bool stopped_ = false;             // guarded
  GMainContext* context_ = nullptr;  // the watcher's; lives as long as the watcher
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace tarnwick::watch_folders
