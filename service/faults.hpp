// Faults the demo service shows on demand, so that the uploader's recovery can be tried against a service
// that misbehaves the way real networks and servers do. A plan gives each kind a share of the upload
// requests, in percent; the faulted requests are spread evenly over the requests and take the kinds in
// turn, so a file whose upload was faulted gets through on a later try.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace demo {

enum class Fault {
  none,
  mid_body,     // the connection closes half way through the request body; nothing is stored
  unavailable,  // 503 with Retry-After: 1; nothing is stored
  slow,         // stored, then answered after a delay
  lost_answer,  // stored, then the connection closes without an answer
  partial,      // only the first half of the file is stored, and the answer's record says so (its size)
};

struct FaultPlan {
  int mid_body = 0, unavailable = 0, slow = 0, lost_answer = 0, partial = 0;  // percent of upload requests
  int slow_ms = 3000;
  int total() const { return mid_body + unavailable + slow + lost_answer + partial; }
};

// "mid-body:10,unavailable:10,slow:10,lost-answer:10,partial:10" (and "slow-ms:N"); empty is no faults.
std::expected<FaultPlan, std::string> parse_faults(std::string_view text);

// Hands out the fault for each upload request in turn.
class FaultSchedule {
 public:
  explicit FaultSchedule(FaultPlan plan = {}) : plan_(plan) {}
  // Starts a new plan, counting requests afresh; set before serving.
  void reset(FaultPlan plan) {
    std::lock_guard guard(lock_);
    plan_ = plan;
    requests_ = faulted_ = 0;
    given_[0] = given_[1] = given_[2] = given_[3] = given_[4] = 0;
  }
  Fault next();
  const FaultPlan& plan() const { return plan_; }

 private:
  FaultPlan plan_;
  std::mutex lock_;
  long requests_ = 0;
  long faulted_ = 0;
  long given_[5] = {0, 0, 0, 0, 0};  // faults handed out per kind
};

// Closes the TCP connection of the request served on this thread (found by its two ports) without an answer.
void drop_connection(int remote_port, int local_port);

}  // namespace demo
