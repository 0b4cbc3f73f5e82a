// The "plugin:store|..." commands: named JSON key-value stores in the application data folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"

namespace tarnwick::stores {

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>.
std::filesystem::path data_folder(const std::string& identifier);

// What "store://change" carries after a set, or a delete/clear that removed something.
struct ChangeEvent {
  std::filesystem::path path;
  std::uint32_t resource_id = 0;
  std::string key;
  bridge::Json value;  // null when the key no longer exists
  bool exists = false;
};

// One attempt to write a store's file.
struct WriteReport {
  std::filesystem::path path;
  bool ok = false;
  std::string error;  // why it failed; empty when ok
};

// The time source of the save debounce. The worker sleeps at most `longest_sleep(due)` of real time before
// it looks at `now()` again; a clock driven by hand (tests) answers with a short poll interval.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual std::chrono::nanoseconds longest_sleep(time_point due) const = 0;
};

struct ModuleOptions {
  // Nothing in the app listens to "store://change"; the hook is where a listener would attach.
  std::function<void(const ChangeEvent&)> on_change;
  // Called on the store worker after every file write, debounced, explicit or at exit.
  std::function<void(const WriteReport&)> on_write;
  std::shared_ptr<Clock> clock;  // the steady clock when empty
  // Files set aside as unusable ("*.unreadable") are removed 30 days after, when the service starts: in the
  // data folder, and in these folders (where other parts of the host keep files of their own).
  std::vector<std::filesystem::path> set_aside_elsewhere;
};

std::shared_ptr<bridge::Module> make_module(std::filesystem::path data_folder);
std::shared_ptr<bridge::Module> make_module(std::filesystem::path data_folder, ModuleOptions options);

}  // namespace tarnwick::stores
