// The window shell: one GTK window around a WebKit web view, the app's custom scheme, the command bridge
// transport and the application menu. The only part of the host that knows GTK and WebKit.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "context/context.hpp"
#include "file_grants/access.hpp"
#include "file_grants/grants.hpp"
#include "notifications/notifications.hpp"
#include "watch_folders/watch_folders.hpp"

namespace tarnwick::shell {

// How long the shell waits before it acts on a part that stopped answering. Fixed in releases; automation
// builds may shorten them for tests.
struct Timings {
  std::chrono::milliseconds unresponsive_page{30000};  // the page's process: before the bar offers Reload
  std::chrono::milliseconds file_stall = file_grants::default_stall_limit;  // a drop's walk without progress
};

// What quitting now would lose: files queued and not yet sent that only memory holds (the disk refused
// them), and why ("Not saved: the disk is full").
struct UnsavedFiles {
  std::size_t files = 0;
  std::string cause;
};

// Keeps the computer from suspending while uploads are on the wire (gtk_awake.cpp): the desktop's own
// inhibitor through GtkApplication ("Uploading files"), or, where no session manager or portal takes it
// (GTK then answers 0), a "sleep" inhibitor of logind, held as the file descriptor logind hands out.
class KeepAwake {
 public:
  // `logind_on_session_bus`: tests ask a stand-in for logind on the session bus instead of the system's.
  explicit KeepAwake(bool logind_on_session_bus = false);
  // From any thread (the HTTP engine's): whether some upload is on the wire now. The desktop is asked in
  // the GTK main thread's turn, never waiting there for an answer.
  void set_sending(bool sending);

  // What the shell holds on the GTK main thread; defined in gtk_awake.cpp.
  struct Inhibitor;
  const std::shared_ptr<Inhibitor>& inhibitor() const { return inhibitor_; }

 private:
  std::shared_ptr<Inhibitor> inhibitor_;
};

struct Setup {
  context::AppContext context;
  std::shared_ptr<bridge::Dispatcher> dispatcher;
  std::shared_ptr<file_grants::GrantTable> grants;       // shared with the HTTP bridge, which streams them
  std::shared_ptr<notifications::RunNotifier> notifier;  // given the desktop while the window exists
  std::shared_ptr<watch_folders::WatchFolders> watch;    // given the folder chooser while the window exists
  bool automation = false;                               // "--automation" was given; honoured by automation builds only
  Timings timings;
  // Tries once more to write what only memory holds and answers what is still at risk; asked before the
  // window closes, before Quit and when the desktop session ends. Blocks briefly.
  std::function<UnsavedFiles()> save_before_quit;
  std::shared_ptr<KeepAwake> keep_awake;  // given the application and window while the window exists
};

// One instance per desktop session: registers the application under context::identifier on the session bus
// before anything else is started. When the app already runs there, `arguments` (the program's own command
// line) go to that instance, which shows its window or, for "--watch-folder PATH", watches the folder for
// the signed-in user; this returns the instance's exit status at once, without calling `assemble`: a
// second app must not write the same stores and keyring items. "--watch-folder" with no instance running
// prints why nothing could be watched and answers 1, with no window. Otherwise `assemble` sets up the
// services and the context, the window is created and the event loop runs until the application ends;
// then the dispatcher's exit work runs and this answers 0. The error says why the shell could not start
// (no display, say) or why the application ended in failure.
std::expected<int, std::string> run(const std::vector<std::string>& arguments, const std::function<Setup()>& assemble);

}  // namespace tarnwick::shell
