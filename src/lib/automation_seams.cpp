#include "lib/automation_seams.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "file_grants/access.hpp"

namespace tarnwick {
namespace {

std::optional<std::chrono::milliseconds> milliseconds_from(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  const std::string_view view(text);
  long long value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc{} || end != view.data() + view.size() || value < 1) return std::nullopt;
  return std::chrono::milliseconds(value);
}

std::string text_of(const char* name) {
  const char* text = std::getenv(name);
  return text ? text : "";
}

std::string_view base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Read once, before the watcher's thread asks.
std::string& network_folder_name() {
  static std::string name = text_of("TARNWICK_TEST_NETWORK_FOLDER");
  return name;
}

}  // namespace

watch_folders::Timings watch_seams() {
  watch_folders::Timings timings;
  if (auto poll = milliseconds_from("TARNWICK_TEST_POLL_MS")) timings.poll = *poll;
  if (!network_folder_name().empty()) {
    timings.seems_network = [](const std::string& path) { return base_name(path) == network_folder_name(); };
  }
  return timings;
}

bool logind_on_session_bus() { return text_of("TARNWICK_TEST_LOGIND_ON_SESSION_BUS") == "1"; }
std::string test_ca_file() { return text_of("TARNWICK_TEST_CA_FILE"); }

shell::Timings automation_seams() {
  shell::Timings timings;
  if (auto stall = milliseconds_from("TARNWICK_TEST_STALL_LIMIT_MS")) timings.file_stall = *stall;
  if (auto unresponsive = milliseconds_from("TARNWICK_TEST_UNRESPONSIVE_MS")) timings.unresponsive_page = *unresponsive;
  std::string reads = text_of("TARNWICK_TEST_STALL_READS"), walk = text_of("TARNWICK_TEST_STALL_WALK");
  if (reads.empty() && walk.empty()) return timings;
  file_grants::set_access_gate([reads, walk, release = text_of("TARNWICK_TEST_STALL_RELEASE")](
                                   file_grants::Access access, const std::string& path) {
    const std::string& stalled = access == file_grants::Access::read ? reads : walk;
    if (stalled.empty() || base_name(path) != stalled) return;
    while (release.empty() || ::access(release.c_str(), F_OK) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  return timings;
}

}  // namespace tarnwick
