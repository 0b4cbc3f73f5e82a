#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace demo {

// Moments of the requests, one line each, for benchmarks that time a client from outside it:
// "<ns> <what>", where <ns> is the monotonic clock (CLOCK_MONOTONIC, as std::chrono::steady_clock and
// Node's process.hrtime read it), so that another process on this machine can set the lines beside its own
// moments. Every line is written out at once: a benchmark reads the file while the service runs.
class TimingLog {
 public:
  // Appends to `path`; false when it cannot be opened.
  bool open(const std::filesystem::path& path);
  bool enabled() const { return file_ != nullptr; }
  // Writes "<now> <what>"; nothing when no file is open.
  void note(std::string_view what);

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::mutex lock_;
  std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace demo
