#include "faults.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace demo {

namespace {

// The -1 for other families, such as Unix sockets, matches no real port.
int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

}  // namespace

std::expected<FaultPlan, std::string> parse_faults(std::string_view text) {
  FaultPlan plan;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) return std::unexpected("the plan ends with a comma");
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos)
      return std::unexpected("expected kind:percent, got \"" + std::string(entry) + "\"");
    const std::string_view kind = entry.substr(0, colon), number = entry.substr(colon + 1);
    int value = -1;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size() || value < 0) {
      return std::unexpected("not a whole number: \"" + std::string(number) + "\"");
    }
    if (kind == "mid-body")
      plan.mid_body = value;
    else if (kind == "unavailable")
      plan.unavailable = value;
    else if (kind == "slow")
      plan.slow = value;
    else if (kind == "lost-answer")
      plan.lost_answer = value;
    else if (kind == "partial")
      plan.partial = value;
    else if (kind == "slow-ms")
      plan.slow_ms = value;
    else
      return std::unexpected("unknown fault \"" + std::string(kind) + "\"");
  }
  if (plan.total() > 100) return std::unexpected("the shares add up to more than 100 percent");
  return plan;
}

Fault FaultSchedule::next() {
  std::lock_guard guard(lock_);
  const int share = plan_.total();
  ++requests_;
  // Request k is faulted when the running share crosses a whole request: evenly spread, no randomness.
  if (share == 0 || requests_ * share / 100 == (requests_ - 1) * share / 100) return Fault::none;
  const Fault kinds[] = {Fault::mid_body, Fault::unavailable, Fault::slow, Fault::lost_answer, Fault::partial};
  const int weights[] = {plan_.mid_body, plan_.unavailable, plan_.slow, plan_.lost_answer, plan_.partial};
  // The kinds take turns in proportion to their shares: each time the one furthest behind its share.
  ++faulted_;
  int pick = 0;
  double behind = -1e300;
  for (int i = 0; i < 5; ++i) {
    if (weights[i] == 0) continue;
    const double owed = static_cast<double>(weights[i]) * static_cast<double>(faulted_) / share - given_[i];
    if (owed > behind) {
      behind = owed;
      pick = i;
    }
  }
  ++given_[pick];
  return kinds[pick];
}

void drop_connection(int remote_port, int local_port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", and the descriptor of this directory listing itself.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    sockaddr_storage peer{}, self{};
    socklen_t peer_size = sizeof peer, self_size = sizeof self;
    // Fails for files, pipes and listening sockets, which leaves connected sockets to compare.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&self), &self_size) != 0) continue;
    if (port_of(peer) == remote_port && port_of(self) == local_port) {
      // Shut down, not closed: the server library still owns the descriptor and closes it itself.
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      break;
    }
  }
  ::closedir(fds);
}

}  // namespace demo
