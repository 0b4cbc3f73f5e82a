#include "lib/run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "bridge/bridge.hpp"
#include "context/build_config.hpp"
#include "context/context.hpp"
#include "dicom/dicom.hpp"
#include "file_grants/module.hpp"
#include "http_bridge/http_bridge.hpp"
#include "keychain/keychain.hpp"
#include "lib/automation_seams.hpp"
#include "lib/command_line.hpp"
#include "notifications/notifications.hpp"
#include "shell/shell.hpp"
#include "stores/stores.hpp"
#include "upload_queue/upload_queue.hpp"
#include "watch_folders/watch_folders.hpp"

namespace tarnwick {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The context is small and quick to build (its largest part, the 4 KiB window icon, lives on the heap): the
// main thread builds it, with no thread or stack of its own.
context::AppContext build_context() {
  // Worded as earlier releases printed it ("panicked" included): what the program prints is kept as it was.
  const char* const failure = "creating the generated application context panicked";
  try {
    if (auto built = context::build()) return std::move(*built);
  } catch (...) {
    fatal(failure);  // what build() cannot report itself (no memory left) counts as its failure
  }
  fatal(failure);
}

}  // namespace

void run() {
  const CommandLine command_line = read_command_line();
  if (command_line.version) {
    // Before anything is registered: a look at the version opens no window and touches no data.
    std::printf("%s %s (%s)\n", context::product_name, context::version_text, context::service_origin);
    std::exit(0);
  }

  // Without DCMTK's data dictionary no DICOM file can be read; everything else works, so the app goes on and
  // each DICOM file reads as unreadable, with that reason.
  if (!dicom::dictionary_loaded()) {
    std::fprintf(stderr,
                 "DICOM files cannot be read: DCMTK's data dictionary did not load (install libdcmtk17, or set "
                 "DCMDICTPATH to its dicom.dic)\n");
  }

  const auto ran = shell::run(command_line.arguments, [&command_line] {
    const shell::Timings timings = TARNWICK_AUTOMATION_BUILD ? automation_seams() : shell::Timings{};
    // Host services in their order: the HTTP bridge, the stores, granted files, the kept upload queue and
    // the watched folders; then the one handler of the own commands. The permission set arrives with the
    // context.
    auto dispatcher = std::make_shared<bridge::Dispatcher>();
    auto grants = std::make_shared<file_grants::GrantTable>();
    const auto state = file_grants::state_folder(context::identifier);
    const auto data = stores::data_folder(context::identifier);
    auto queue = std::make_shared<upload_queue::UploadQueue>(
        upload_queue::QueueFiles{state / "upload-queue.db", data / "upload-queue.json", state / "file-grants.json"},
        grants);
    auto notifier = std::make_shared<notifications::RunNotifier>();
    auto keep_awake = std::make_shared<shell::KeepAwake>(TARNWICK_AUTOMATION_BUILD && logind_on_session_bus());
    http_bridge::ModuleOptions http_options;
    if (TARNWICK_AUTOMATION_BUILD) http_options.ca_file = test_ca_file();
    http_options.file_stall_limit = timings.file_stall;
    http_options.uploads = queue;
    http_options.on_sending = [keep_awake](bool sending) { keep_awake->set_sending(sending); };
    dispatcher->add_module("http", http_bridge::make_module(context::own_origin, grants, std::move(http_options)));
    // Files set aside as unreadable in the state folder (the upload queue's) are cleared out with the stores'.
    stores::ModuleOptions store_options;
    store_options.set_aside_elsewhere = {state};
    dispatcher->add_module("store", stores::make_module(data, std::move(store_options)));
    dispatcher->add_module("file_grants", file_grants::make_module(grants, timings.file_stall));
    // After the HTTP bridge: at exit it writes what the bridge told it about the uploads that were under way.
    dispatcher->add_module("upload_queue", queue);
    // Its folders and ledger live in the upload queue's database.
    auto watch = std::make_shared<watch_folders::WatchFolders>(
        queue, grants, TARNWICK_AUTOMATION_BUILD ? watch_seams() : watch_folders::Timings{});
    dispatcher->add_module("watch_folders", watch);
    dispatcher->set_own_handler([notifier](const bridge::Call& call, bridge::Reply reply) {
      return keychain::start_command(call, reply) || notifier->start_command(call, reply);
    });

    context::AppContext context = build_context();
    dispatcher->set_grant(context.grant);
    auto save_before_quit = [queue] {
      const upload_queue::SavingState state = queue->save_now();
      return shell::UnsavedFiles{state.files_at_risk, state.cause};
    };
    return shell::Setup{
        std::move(context),          dispatcher,           grants, notifier, watch, command_line.automation, timings,
        std::move(save_before_quit), std::move(keep_awake)};
  });
  if (!ran) fatal("error while running the application: " + ran.error());
  // The keyring works on its own thread: a token stored just before the window closed may still be on its way.
  keychain::finish_started(std::chrono::seconds(5));
  std::exit(*ran);
}

}  // namespace tarnwick
