#pragma once

#include "faults.hpp"
#include "repository.hpp"
#include "timing_log.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace demo {

// The service's HTTP face: the sign-in, session, organisation, patient and file endpoints the
// Tarnwick Uploader calls, over a Repository.
class DemoServer {
 public:
  // `log` gets one line per request: method, path and status, nothing else.
  DemoServer(Repository& repository, std::ostream& log);

  // Binds to `host`; port 0 picks a free one. Returns the port, or -1 when the address is taken.
  int bind(const std::string& host, int port);
  // Serves until stop(); false when serving could not start.
  bool listen();
  void stop();
  // Holds every upload this long after its body arrived, before it is stored and answered.
  void set_upload_delay(std::chrono::milliseconds delay) { upload_delay_ = delay; }
  // Makes a share of the uploads fail in the ways the plan names.
  void set_faults(FaultPlan plan) { faults_.reset(plan); }
  // Notes in `log` (which must outlive the server) when each file listing of a patient is answered, and when
  // each upload's head, its first body bytes and its storing come: what a benchmark times an uploader by.
  void set_timing_log(TimingLog* log) { timing_ = log; }
  // Reads each upload's body no faster than this many bytes a second (0: as fast as it comes), a slow link
  // whose sender feels it: its socket fills and its writes wait.
  void set_upload_rate(std::uint64_t bytes_per_second) { upload_rate_ = bytes_per_second; }

  // What the service has seen of uploads, for tests that watch a client from outside
  // (GET /demo/uploads): how many are being received or held right now, the most at any moment, how many
  // began, and the body bytes read of all of them.
  struct UploadsSeen {
    int in_flight;
    int most_in_flight;
    std::uint64_t begun;
    std::uint64_t body_bytes;
  };
  UploadsSeen uploads_seen() const;

 private:
  void add_routes();
  std::optional<Repository::SignedIn> signed_in(const httplib::Request& request) const;

  Repository& repository_;
  std::ostream& log_;
  std::mutex log_lock_;
  httplib::Server server_;
  std::chrono::milliseconds upload_delay_{0};
  std::uint64_t upload_rate_ = 0;
  FaultSchedule faults_;
  TimingLog* timing_ = nullptr;
  std::atomic<std::uint64_t> upload_serial_{0};
  std::atomic<int> uploads_in_flight_{0};
  std::atomic<int> most_uploads_in_flight_{0};
  std::atomic<std::uint64_t> uploads_begun_{0};
  std::atomic<std::uint64_t> upload_body_bytes_{0};
};

}  // namespace demo
