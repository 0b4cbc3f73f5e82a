// The request body as curl takes it: the page's bytes, with a granted file read from disk in their midst.
#include <unistd.h>

#include <cerrno>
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

// Hands curl the next piece of a request body: the page's bytes up to the splice point, a granted file
// read from disk, then the page's remaining bytes (without a file: the page's bytes). A file that turns out shorter
// than when it was chosen, or that changed while it was read, ends the transfer: the service never gets a mix of old
// and new bytes.
size_t Engine::Impl::on_read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const FetchRequest& req = ex->request();
  const std::string_view page = req.body ? std::string_view(*req.body) : std::string_view();
  const std::uint64_t at = req.file ? req.file->at : page.size();
  const std::uint64_t file_size = ex->file ? ex->file->size() : 0;
  const std::uint64_t pos = ex->body_read;
  const size_t room = size * count;
  size_t given = 0;
  if (pos < at) {
    given = static_cast<size_t>(std::min<std::uint64_t>(room, at - pos));
    std::memcpy(buffer, page.data() + pos, given);
  } else if (pos < at + file_size) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(room, at + file_size - pos));
    ssize_t got;
    do {
      got = ::pread(ex->file->fd(), buffer, want, static_cast<off_t>(pos - at));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      ex->failure =
          file_grants::error_text(got == 0 ? file_grants::GrantError::changed : file_grants::GrantError::not_found);
      return CURL_READFUNC_ABORT;
    }
    given = static_cast<size_t>(got);
    if (pos + given == at + file_size) {
      auto grant = current->settings.grants->find(req.file->grant);
      if (!grant || file_grants::check_stamp(ex->file->fd(), grant->stamp)) {
        ex->failure = file_grants::error_text(file_grants::GrantError::changed);
        return CURL_READFUNC_ABORT;
      }
    }
  } else {
    const std::uint64_t tail = pos - file_size;
    given = static_cast<size_t>(std::min<std::uint64_t>(room, page.size() - tail));
    std::memcpy(buffer, page.data() + tail, given);
  }
  ex->body_read += given;
  return given;
}

int Engine::Impl::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  auto* ex = static_cast<Exchange*>(user);
  ex->sent = sent;
  if (!ex->upload_id.empty()) current->upload_progress(*ex);
  return 0;
}

}  // namespace tarnwick::http_bridge
