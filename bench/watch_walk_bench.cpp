// The watched folders' cost on a large tree: 20,000 files (100 folders of 200) on the local disk, watched
// through the real watch-folder module and upload queue database, without the window.
//
//   watch_walk_bench [folder for the tree (default: a new one in $TMPDIR)] [idle seconds (default 60)]
//
// Prints, one figure a line:
// - adding the folder with "only files added from now on": the walk that records the 20,000 files as
//   already there;
// - the full walk at sign-in (the app started again, its user signed in), every file in the ledger: its
//   time and the growth of the resident memory it left (and the peak);
// - the host's CPU per minute while idle, watching the tree (target, with the page's: 0.6 s a minute);
// - the same tree as a polled folder (taken for a network share): the CPU of one look, the 30 s look's
//   share of a minute.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "upload_queue/upload_queue.hpp"
#include "watch_folders/watch_folders.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int folders = 100;
constexpr int files_per_folder = 200;
constexpr const char* owner = "bench@clinic.test";

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// VmRSS or VmHWM of this process, in MiB.
double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Host {
  std::shared_ptr<file_grants::GrantTable> grants = std::make_shared<file_grants::GrantTable>();
  std::shared_ptr<upload_queue::UploadQueue> queue;
  std::unique_ptr<watch_folders::WatchFolders> watch;

  Host(const fs::path& state, watch_folders::Timings timings) {
    queue = std::make_shared<upload_queue::UploadQueue>(
        upload_queue::QueueFiles{state / "upload-queue.db", state / "upload-queue.json", state / "file-grants.json"},
        grants);
    watch = std::make_unique<watch_folders::WatchFolders>(queue, grants, timings);
  }
  ~Host() {
    watch->stop();
    queue->stop();
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // A command, answered; the watcher's commands run in order, so an answer comes after what was posted
  // before it (a walk at sign-in included).
  bridge::Answer command(const std::string& name, bridge::Json args) {
    auto answer = std::make_shared<std::promise<bridge::Answer>>();
    bridge::Call call;
    call.name = "plugin:watch_folders|" + name;
    call.args = std::move(args);
    watch->handle(name, call, {}, [answer](bridge::Answer a) { answer->set_value(std::move(a)); });
    return answer->get_future().get();
  }
  // Signs in, and waits for the walks that starts.
  void sign_in() {
    command("session", {{"owner", owner}});
    command("session", {{"owner", owner}});
  }
};

}  // namespace

namespace {

int run(int argc, char** argv) {
  const fs::path scratch =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("watch-bench." + std::to_string(::getpid()));
  const int idle_seconds = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 60;
  if (idle_seconds <= 0) {
    std::fprintf(stderr, "usage: watch_walk_bench [folder] [idle seconds]\n");
    return 2;
  }
  const fs::path tree = scratch / "Scanner export";
  const fs::path state = scratch / "state";
  fs::create_directories(state);
  const std::string bytes(1024, 'x');
  for (int f = 0; f < folders; ++f) {
    const fs::path folder = tree / ("series " + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < files_per_folder; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "IM%05d.dcm", i);
      std::ofstream(folder / name, std::ios::binary) << bytes;
    }
  }
  std::printf("tree: %d folders of %d files (1 KiB each) in %s\n", folders, files_per_folder, tree.c_str());

  {
    Host host(state, {});
    host.sign_in();
    const auto start = Clock::now();
    std::promise<watch_folders::CommandLineOutcome> added;
    host.watch->add_from_command_line(tree.string(), false,
                                      [&](watch_folders::CommandLineOutcome o) { added.set_value(std::move(o)); });
    const auto outcome = added.get_future().get();
    if (outcome.status != 0) {
      std::fprintf(stderr, "could not watch the tree: %s\n", outcome.message.c_str());
      return 1;
    }
    std::printf("added with only new files (walk, 20,000 files recorded as there): %.0f ms\n", ms_since(start));
  }

  {
    // The app started again; its user signs in.
    Host host(state, {});
    const double rss_before = status_mib("VmRSS");
    const auto start = Clock::now();
    host.sign_in();
    const double walk_ms = ms_since(start);
    std::printf(
        "full walk at sign-in, every file in the ledger: %.0f ms; resident memory %+.1f MiB (now %.1f, "
        "peak %.1f MiB)\n",
        walk_ms, status_mib("VmRSS") - rss_before, status_mib("VmRSS"), status_mib("VmHWM"));
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double idle = (cpu_seconds() - cpu_before) * 60.0 / idle_seconds;
    std::printf("host CPU while idle, watching the tree: %.3f s per minute (over %d s)\n", idle, idle_seconds);
  }

  {
    // The same tree taken for a network share, looked at every 2 s here to count many looks quickly.
    watch_folders::Timings polled;
    polled.poll = 2s;
    polled.seems_network = [](const std::string&) { return true; };
    Host host(state, polled);
    const auto start = Clock::now();
    host.sign_in();
    std::printf("first walk of the polled tree at sign-in (ledger looked up): %.0f ms\n", ms_since(start));
    std::this_thread::sleep_for(500ms);  // off the timer's beat
    constexpr int looks = 10;
    const double cpu_before = cpu_seconds();
    const auto looking = Clock::now();
    std::this_thread::sleep_for(polled.poll * looks);
    const double per_look = (cpu_seconds() - cpu_before) / looks;
    std::printf(
        "one look at the polled tree (stat of 20,000 files): %.1f ms CPU (%d looks in %.0f ms); every 30 s "
        "that is %.3f s per minute\n",
        per_look * 1000, looks, ms_since(looking), per_look * 2);
  }
  std::error_code ec;
  if (argc <= 1) fs::remove_all(scratch, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "watch_walk_bench: %s\n", failure.what());
    return 1;
  }
}
