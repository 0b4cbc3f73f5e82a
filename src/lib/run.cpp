#include "lib/run.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <string>

#include "bridge/bridge.hpp"
#include "context/build_config.hpp"
#include "context/context.hpp"
#include "file_grants/module.hpp"
#include "http_bridge/http_bridge.hpp"
#include "keychain/keychain.hpp"
#include "lib/automation_seams.hpp"
#include "lib/command_line.hpp"
#include "notifications/notifications.hpp"
#include "shell/shell.hpp"
#include "stores/stores.hpp"

namespace tarnwick {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  std::expected<context::AppContext, std::string> context = std::unexpected("not built");
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "context");
  // Nothing may unwind out of a thread's start routine: what build() cannot report itself (no memory left)
  // counts as its failure.
  try {
    job->context = context::build();
  } catch (...) {
    job->context = std::unexpected("failed with an exception");
  }
  return nullptr;
}

// The context is built on its own thread with an 8 MiB stack: the generated tables are large and the
// main thread's stack size is not ours to choose.
context::AppContext build_context_on_thread() {
  constexpr size_t stack_size = 8 * 1024 * 1024;
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  // Worded as earlier releases printed it ("panicked" included): what the program prints is kept as it was.
  if (!job.context) fatal("creating the generated application context panicked");
  return std::move(*job.context);
}

}  // namespace

void run() {
  const CommandLine command_line = read_command_line();
  if (command_line.version) {
    // Before anything is registered: a look at the version opens no window and touches no data.
    std::printf("%s %s (%s)\n", context::product_name, context::version_text, context::service_origin);
    std::exit(0);
  }

  const auto ran = shell::run([&command_line] {
    const shell::Timings timings = TARNWICK_AUTOMATION_BUILD ? automation_seams() : shell::Timings{};
    // Host services in their order: the HTTP bridge, then the stores; then the one handler of the own
    // commands. The permission set arrives with the context.
    auto dispatcher = std::make_shared<bridge::Dispatcher>();
    auto grants =
        std::make_shared<file_grants::GrantTable>(file_grants::state_folder(context::identifier) / "file-grants.json");
    auto notifier = std::make_shared<notifications::RunNotifier>();
    http_bridge::ModuleOptions http_options;
    http_options.file_stall_limit = timings.file_stall;
    dispatcher->add_module("http", http_bridge::make_module(context::own_origin, grants, std::move(http_options)));
    dispatcher->add_module("store", stores::make_module(stores::data_folder(context::identifier)));
    dispatcher->add_module("file_grants", file_grants::make_module(grants, timings.file_stall));
    dispatcher->set_own_handler([notifier](const bridge::Call& call, bridge::Reply reply) {
      return keychain::start_command(call, reply) || notifier->start_command(call, reply);
    });

    context::AppContext context = build_context_on_thread();
    dispatcher->set_grant(context.grant);
    return shell::Setup{std::move(context), dispatcher, grants, notifier, command_line.automation, timings};
  });
  if (!ran) fatal("error while running the application: " + ran.error());
  // The keyring works on its own thread: a token stored just before the window closed may still be on its way.
  keychain::finish_started(std::chrono::seconds(5));
  std::exit(0);
}

}  // namespace tarnwick
