// tarnwick-demo-service: a local stand-in for the Tarnwick web service, with demo data, so the uploader
// runs on a machine with nothing else and its end-to-end tests talk to a real HTTP server.

#include "demo_data.hpp"
#include "repository.hpp"
#include "server.hpp"
#include "timing_log.hpp"

#include <pthread.h>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The usage text repeats this number, so the two change together.
constexpr int default_port = 8787;
constexpr const char* host = "127.0.0.1";

struct Options {
  int port = default_port;
  std::filesystem::path data;
  bool reset = false;
  bool search_names_only = false;
  int upload_delay_ms = 0;
  int upload_rate_kib = 0;
  int save_every_ms = 0;
  demo::FaultPlan faults;
  std::filesystem::path timing_log;
};

constexpr std::string_view usage =
    "usage: tarnwick-demo-service [--port PORT] [--data FOLDER] [--reset] [--upload-delay MS]\n"
    "                            [--upload-rate KIB] [--faults PLAN] [--save-every MS]\n"
    "                            [--search-names-only] [--timing-log FILE]\n"
    "  --port PORT    port on 127.0.0.1 to listen on (default 8787; 0 picks a free one)\n"
    "  --data FOLDER  where records and files are kept\n"
    "                 (default $XDG_DATA_HOME/tarnwick-demo-service, or ~/.local/share/...)\n"
    "  --reset        throw away the saved data and start again with fresh demo data\n"
    "  --search-names-only\n"
    "                 the patient search matches names only, never external IDs (as some services do)\n"
    "  --upload-delay MS\n"
    "                 hold each upload MS milliseconds after its body arrived, before storing it\n"
    "                 and answering (to try slow services and interrupted runs)\n"
    "  --upload-rate KIB\n"
    "                 read each upload's body at most KIB KiB a second, as over a slow link\n"
    "  --faults PLAN  make a share of the uploads fail, in percent per kind, e.g.\n"
    "                 mid-body:10,unavailable:10,slow:10,lost-answer:10,partial:10 (slow-ms:N sets\n"
    "                 the delay); also read from TARNWICK_DEMO_FAULTS. mid-body: the connection breaks\n"
    "                 half way through the body; unavailable: 503 with Retry-After; slow: stored,\n"
    "                 answered late; lost-answer: stored, then the connection closes without an answer;\n"
    "                 partial: only the first half of the file is stored, and the answer's record says so\n"
    "  --save-every MS\n"
    "                 write the records at most every MS milliseconds and when stopping, instead of\n"
    "                 after every change (for benchmarks of many uploads; a crash loses the last MS)\n"
    "  --timing-log FILE\n"
    "                 append a line to FILE, with the monotonic clock in ns, when a file listing of a\n"
    "                 patient is answered and when an upload's head, its first body bytes and its\n"
    "                 storing come (for benchmarks that time an uploader from outside)\n";

// XDG_DATA_HOME counts only when it is an absolute path; otherwise HOME is used. Without HOME the
// folder lands under the current directory.
std::filesystem::path default_data_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / "tarnwick-demo-service";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".local" / "share" / "tarnwick-demo-service";
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  options.data = default_data_folder();
  if (const char* faults = std::getenv("TARNWICK_DEMO_FAULTS"); faults && *faults) {
    auto plan = demo::parse_faults(faults);
    if (!plan) {
      std::cerr << "tarnwick-demo-service: TARNWICK_DEMO_FAULTS: " << plan.error() << '\n';
      return std::nullopt;
    }
    options.faults = *plan;
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    const auto eq = arg.find('=');
    if (arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if ((arg == "--port" || arg == "--data" || arg == "--upload-delay" || arg == "--faults" ||
                arg == "--save-every" || arg == "--upload-rate" || arg == "--timing-log") &&
               i + 1 < argc) {
      value = argv[++i];
    }
    auto number = [](std::string_view text) {
      int n = -1;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
      return error == std::errc() && end == text.data() + text.size() ? n : -1;
    };
    if (arg == "--port") {
      const int port = number(value);
      if (port < 0 || port > 65535) return std::nullopt;
      options.port = port;
    } else if (arg == "--faults") {
      auto plan = demo::parse_faults(value);
      if (!plan) {
        std::cerr << "tarnwick-demo-service: --faults: " << plan.error() << '\n';
        return std::nullopt;
      }
      options.faults = *plan;
    } else if (arg == "--upload-rate") {
      const int rate = number(value);
      if (rate <= 0 || rate > 10 * 1024 * 1024) return std::nullopt;
      options.upload_rate_kib = rate;
    } else if (arg == "--upload-delay") {
      const int delay = number(value);
      if (delay < 0 || delay > 600000) return std::nullopt;
      options.upload_delay_ms = delay;
    } else if (arg == "--save-every") {
      const int every = number(value);
      if (every <= 0 || every > 600000) return std::nullopt;
      options.save_every_ms = every;
    } else if (arg == "--timing-log") {
      if (value.empty()) return std::nullopt;
      options.timing_log = value;
    } else if (arg == "--data") {
      if (value.empty()) return std::nullopt;
      options.data = std::filesystem::absolute(std::filesystem::path(value));
    } else if (arg == "--reset" && eq == std::string_view::npos) {
      options.reset = true;
    } else if (arg == "--search-names-only" && eq == std::string_view::npos) {
      options.search_names_only = true;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::cout << usage;
      return 0;
    }
  }
  const auto options = parse(argc, argv);
  if (!options) {
    std::cerr << usage;
    return 2;
  }

  // Stop signals are taken by one thread with sigwait, which may call stop(); the server threads
  // inherit the mask and never see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  demo::Repository repository(options->data);
  repository.set_search_names_only(options->search_names_only);
  if (auto opened = repository.open(options->reset); !opened) {
    std::cerr << "tarnwick-demo-service: " << opened.error() << '\n';
    return 1;
  }

  // With --save-every, a thread of its own writes the records that changed, and the last ones are
  // written once serving has ended.
  std::jthread saver;
  if (options->save_every_ms > 0) {
    repository.defer_saving();
    saver =
        std::jthread([&repository, every = std::chrono::milliseconds(options->save_every_ms)](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          while (!wake.wait_for(lock, stop, every, [] { return false; }) && !stop.stop_requested()) {
            if (!repository.flush()) std::cerr << "tarnwick-demo-service: cannot save the records\n";
          }
        });
  }

  demo::TimingLog timing;
  if (!options->timing_log.empty() && !timing.open(options->timing_log)) {
    std::cerr << "tarnwick-demo-service: cannot open the timing log " << options->timing_log.string() << '\n';
    return 1;
  }

  demo::DemoServer server(repository, std::cout);
  if (timing.enabled()) server.set_timing_log(&timing);
  server.set_upload_delay(std::chrono::milliseconds(options->upload_delay_ms));
  server.set_upload_rate(static_cast<std::uint64_t>(options->upload_rate_kib) * 1024);
  server.set_faults(options->faults);
  const int port = server.bind(host, options->port);
  if (port < 0) {
    std::cerr << "tarnwick-demo-service: cannot listen on " << host << ':' << options->port << '\n';
    return 1;
  }

  std::thread stopper([&] {
    int received = 0;
    sigwait(&stop_signals, &received);
    server.stop();
  });

  std::cout << "Tarnwick demo service listening on http://" << host << ':' << port << '\n'
            << "Data folder: " << options->data.string()
            << (repository.created_fresh() ? " (fresh demo data)" : " (saved data)") << '\n'
            << "Demo account: " << demo::demo_email << " (password in the README)" << '\n'
            << std::flush;

  const bool served = server.listen();
  // Wakes the signal thread when serving ended for another reason.
  // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): SIGTERM is blocked in every thread; it wakes sigwait()
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  if (saver.joinable()) {
    saver.request_stop();
    saver.join();
  }
  if (!repository.flush()) {
    std::cerr << "tarnwick-demo-service: cannot save the records\n";
    return 1;
  }
  return served ? 0 : 1;
}
