// The speed limit on uploads: one budget of bytes for all the uploads on the wire together, spent in the
// request body's read callback. libcurl's own limit (CURLOPT_MAX_SEND_SPEED_LARGE) is per transfer and
// not meant to change while one goes; this one is shared, and a change counts from the next read.
//
// The budget fills at the limit's rate, up to a little more than it takes for every upload to have a turn.
// An upload takes a quantum (about 10 ms of the limit) at a time and hands curl at most that; one that
// finds the budget short, or others already waiting, returns CURL_READFUNC_PAUSE and queues. The worker's
// loop unpauses the queue in turn as the budget fills (curl_easy_pause, never from inside a callback), so the
// uploads that have bytes to send share the limit evenly.
#include <algorithm>
#include <cmath>

#include "http_bridge/engine_worker.hpp"

namespace tarnwick::http_bridge {
namespace {

constexpr std::uint64_t smallest_quantum = 4 * 1024;
constexpr std::uint64_t largest_quantum = 64 * 1024;

}  // namespace

std::uint64_t Pacing::quantum() const {
  return std::clamp<std::uint64_t>(bytes_per_second.value_or(0) / 100, smallest_quantum, largest_quantum);
}

// What may be saved up while nobody sends: a few quanta, or 50 ms of the limit. Kept small, so that an
// upload starting after a quiet while cannot rush ahead of the limit.
double Pacing::capacity() const {
  return std::max(4.0 * static_cast<double>(quantum()), static_cast<double>(bytes_per_second.value_or(0)) / 20.0);
}

void Pacing::refill(std::chrono::steady_clock::time_point now) {
  if (!bytes_per_second) return;
  const double elapsed = std::chrono::duration<double>(now - filled).count();
  filled = now;
  budget = std::min(capacity(), budget + elapsed * static_cast<double>(*bytes_per_second));
}

std::size_t Engine::Impl::paced_room(Exchange& ex, std::size_t room) {
  if (!pacing.bytes_per_second) return room;
  if (ex.waiting_for_budget) return 0;  // its turn has not come
  if (ex.paced_grant == 0) {
    pacing.refill(std::chrono::steady_clock::now());
    const auto q = pacing.quantum();
    const bool others_first = std::any_of(pacing.waiting.begin(), pacing.waiting.end(), [](const auto& weak) {
      auto other = weak.lock();
      return other && other->waiting_for_budget;
    });
    if (others_first || pacing.budget < static_cast<double>(q)) {
      ex.waiting_for_budget = true;
      // The exchange is held by the active table while curl calls it back.
      if (auto it = active.find(ex.easy.get()); it != active.end()) pacing.waiting.push_back(it->second);
      return 0;
    }
    pacing.budget -= static_cast<double>(q);
    ex.paced_grant = q;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(room, ex.paced_grant));
}

void Engine::Impl::set_limit(std::optional<std::uint64_t> bits_per_second) {
  const std::optional<std::uint64_t> bytes =
      bits_per_second ? std::optional<std::uint64_t>(std::max<std::uint64_t>(1, *bits_per_second / 8)) : std::nullopt;
  if (bytes == pacing.bytes_per_second) return;
  const bool was_limited = pacing.bytes_per_second.has_value();
  pacing.bytes_per_second = bytes;
  if (!bytes) return;  // the loop lets every waiting upload go
  const auto now = std::chrono::steady_clock::now();
  if (!was_limited) {
    pacing.filled = now;
    pacing.budget = static_cast<double>(pacing.quantum());
  } else {
    pacing.refill(now);
  }
  // The new pace counts from each upload's next read: what was granted at the old one is taken back.
  for (auto& [easy, ex] : active) {
    if (!ex->upload_id.empty()) ex->paced_grant = 0;
  }
}

std::optional<std::chrono::milliseconds> Engine::Impl::serve_pacing() {
  if (pacing.waiting.empty()) return std::nullopt;
  auto unpause = [](Exchange& ex) {
    ex.waiting_for_budget = false;
    // A response body the page has fallen behind on stays held; only the sending side goes on.
    const bool receiving_held = ex.body && ex.body->paused;
    curl_easy_pause(ex.easy.get(), receiving_held ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  };
  if (!pacing.bytes_per_second) {
    // The limit was lifted.
    auto waiting = std::exchange(pacing.waiting, {});
    for (auto& weak : waiting) {
      if (auto ex = weak.lock(); ex && ex->easy && ex->waiting_for_budget) unpause(*ex);
    }
    return std::nullopt;
  }
  pacing.refill(std::chrono::steady_clock::now());
  const auto q = pacing.quantum();
  while (!pacing.waiting.empty()) {
    auto ex = pacing.waiting.front().lock();
    if (!ex || !ex->easy || !ex->waiting_for_budget) {
      pacing.waiting.pop_front();
      continue;
    }
    if (pacing.budget < static_cast<double>(q)) break;
    pacing.waiting.pop_front();
    pacing.budget -= static_cast<double>(q);
    ex->paced_grant = q;
    unpause(*ex);
  }
  if (pacing.waiting.empty()) return std::nullopt;
  const double short_by = static_cast<double>(q) - pacing.budget;
  const double seconds = short_by / static_cast<double>(*pacing.bytes_per_second);
  return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(std::ceil(seconds * 1000))));
}

}  // namespace tarnwick::http_bridge
