#include "timing_log.hpp"

#include <chrono>
#include <string>

namespace demo {

bool TimingLog::open(const std::filesystem::path& path) {
  file_.reset(std::fopen(path.c_str(), "a"));
  return file_ != nullptr;
}

void TimingLog::note(std::string_view what) {
  if (!file_) return;
  // Taken before the lock: a line waiting for another thread's write keeps the moment it stands for.
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::string line = std::to_string(now);
  line.push_back(' ');
  line.append(what);
  line.push_back('\n');
  std::scoped_lock guard(lock_);
  std::fwrite(line.data(), 1, line.size(), file_.get());
  std::fflush(file_.get());
}

}  // namespace demo
