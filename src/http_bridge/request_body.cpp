// The request body as curl takes it: the page's bytes, with a granted file in their midst. The file is read
// by a reader thread of its own (file_grants::FileFeed) and handed over from its buffer: a file on a mount
// that stops answering pauses its own upload, never this worker and the other transfers.
#include <glib.h>

#include <chrono>
#include <cstring>

#include "http_bridge/engine_worker.hpp"

namespace tarnwick::http_bridge {

// The whole request body's size: the page's bytes plus a granted file's.
std::uint64_t Engine::Impl::body_size(const FetchRequest& req) const {
  std::uint64_t size = req.body ? req.body->size() : 0;
  if (req.file && settings.grants) {
    if (auto grant = settings.grants->find(req.file->grant)) size += grant->stamp.size;
  }
  return size;
}

void Engine::Impl::start_file(const std::shared_ptr<Exchange>& ex, const FileSplice& file) {
  const auto grant = settings.grants->find(file.grant);
  ex->file_size = grant ? grant->stamp.size : 0;
  auto wake = [mailbox = mailbox, weak = std::weak_ptr<Exchange>(ex), hop = ex->hop] {
    mailbox->post([weak, hop](Impl& self) {
      if (auto ex = weak.lock()) self.file_news(ex, hop);
    });
  };
  ex->feed = file_grants::FileFeed::start(settings.grants, file.grant, std::move(wake));
  std::erase_if(reading, [&](const std::weak_ptr<Exchange>& other) { return other.lock() == ex; });
  reading.push_back(ex);
}

void Engine::Impl::file_news(const std::shared_ptr<Exchange>& ex, std::uint64_t hop) {
  if (shutting_down || hop != ex->hop || !ex->feed) return;
  if (!ex->easy) return continue_hop(ex);
  if (!ex->waiting_for_file) return;
  ex->waiting_for_file = false;
  // A response body the page has fallen behind on stays held; only the sending side goes on.
  const bool receiving_held = ex->body && ex->body->paused;
  curl_easy_pause(ex->easy.get(), receiving_held ? CURLPAUSE_RECV : CURLPAUSE_CONT);
}

// A file whose open or read has not returned for the stall limit sits on a mount that stopped answering: its
// request fails, and nothing more of it is sent. Its reader is left to end by itself.
void Engine::Impl::fail_stalled_files() {
  std::erase_if(reading, [](const std::weak_ptr<Exchange>& weak) {
    const auto ex = weak.lock();
    return !ex || !ex->feed;
  });
  if (reading.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Exchange>> stalled;
  for (const auto& weak : reading) {
    if (auto ex = weak.lock(); ex && ex->feed->stalled_for(now) >= settings.file_stall_limit) stalled.push_back(ex);
  }
  for (const auto& ex : stalled) {
    g_log("tarnwick-http", G_LOG_LEVEL_MESSAGE, "a file being sent to %s/... made no progress for %.1f s: given up",
          ex->request().url.origin().c_str(), std::chrono::duration<double>(settings.file_stall_limit).count());
    abort_transfer(ex, file_grants::error_text(file_grants::GrantError::unreadable));
  }
}

// Hands curl the next piece of a request body: the page's bytes up to the splice point, the granted file's
// bytes as its reader has them, then the page's remaining bytes (without a file: the page's bytes). When the
// reader has nothing yet the upload pauses until it does. A file that turns out shorter than when it was
// chosen, or that changed while it was read, ends the transfer: the service never gets a mix of old and new
// bytes.
size_t Engine::Impl::on_read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const FetchRequest& req = ex->request();
  const std::string_view page = req.body ? std::string_view(*req.body) : std::string_view();
  const std::uint64_t at = req.file ? req.file->at : page.size();
  const std::uint64_t file_size = ex->feed ? ex->file_size : 0;
  const std::uint64_t pos = ex->body_read;
  size_t room = size * count;
  // A queued upload's bytes go at the pace of the speed limit, shared with the other uploads on the wire.
  if (!ex->upload_id.empty() && pos < page.size() + file_size) {
    room = current->paced_room(*ex, room);
    if (room == 0) return CURL_READFUNC_PAUSE;
  }
  size_t given = 0;
  if (pos < at) {
    given = static_cast<size_t>(std::min<std::uint64_t>(room, at - pos));
    std::memcpy(buffer, page.data() + pos, given);
  } else if (pos < at + file_size) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(room, at + file_size - pos));
    const auto taken = ex->feed->take(buffer, want);
    if (taken.failure) {
      ex->failure = file_grants::error_text(*taken.failure);
      return CURL_READFUNC_ABORT;
    }
    if (taken.size == 0) {
      ex->waiting_for_file = true;
      return CURL_READFUNC_PAUSE;
    }
    given = taken.size;
  } else {
    const std::uint64_t tail = pos - file_size;
    given = static_cast<size_t>(std::min<std::uint64_t>(room, page.size() - tail));
    std::memcpy(buffer, page.data() + tail, given);
  }
  ex->body_read += given;
  ex->paced_grant -= std::min<std::uint64_t>(ex->paced_grant, given);
  return given;
}

int Engine::Impl::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  auto* ex = static_cast<Exchange*>(user);
  ex->sent = sent;
  if (!ex->upload_id.empty()) current->upload_progress(*ex);
  return 0;
}

}  // namespace tarnwick::http_bridge
