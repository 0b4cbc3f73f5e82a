// One hop's transfer: its curl handle set up from the request, and what its end means.
#include "http_bridge/engine_worker.hpp"

namespace tarnwick::http_bridge {

std::optional<std::string> Engine::Impl::start_hop(const std::shared_ptr<Exchange>& ex) {
  FetchRequest& req = ex->request();
  ex->status = 0;
  ex->response_headers.clear();
  ex->head_done = false;
  ex->redirect_to.reset();
  ex->sent = 0;
  ex->body_read = 0;
  ++ex->hop;
  if (ex->feed) ex->feed->abandon();
  ex->feed.reset();
  ex->waiting_for_file = false;
  ex->paced_grant = 0;
  ex->waiting_for_budget = false;
  ex->proxy = choose_proxy(req);
  ex->proxy_pending = false;
  if (req.file) {
    if (!settings.grants) return file_grants::error_text(file_grants::GrantError::unknown);
    // Nothing is sent of a file the page took to be of another size than the one chosen: the page lost track
    // of its bytes. The reader then holds the file on disk to the same stamp.
    if (auto grant = settings.grants->find(req.file->grant);
        grant && req.file->size && *req.file->size != grant->stamp.size) {
      return file_grants::error_text(file_grants::GrantError::changed);
    }
    start_file(ex, *req.file);
  }
  if (ex->proxy.ask_desktop) ask_desktop_proxy(ex);
  if (ex->feed) {
    if (auto failure = ex->feed->failure()) return file_grants::error_text(*failure);
    if (!ex->feed->opened()) return std::nullopt;  // its reader's news continues the hop
  }
  if (ex->proxy_pending) return std::nullopt;  // so does the lookup's answer
  return launch_hop(ex);
}

void Engine::Impl::continue_hop(const std::shared_ptr<Exchange>& ex) {
  // Started already, or ended meanwhile (cancelled, its page gone).
  if (ex->easy || !ex->send_reply) return;
  if (ex->feed) {
    // Checked as late as possible: nothing is sent for a file that changed or went away.
    if (auto failure = ex->feed->failure()) return fail_send(ex, file_grants::error_text(*failure));
    if (!ex->feed->opened()) return;
  }
  if (ex->proxy_pending) return;
  if (auto failure = launch_hop(ex)) fail_send(ex, *failure);
}

std::optional<std::string> Engine::Impl::launch_hop(const std::shared_ptr<Exchange>& ex) {
  FetchRequest& req = ex->request();
  EasyHandle easy(curl_easy_init());
  if (!easy) return failure::sending(req.url.href());
  CURL* h = easy.get();
  const std::string target = req.url.without_fragment();
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PRIVATE, ex.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex->error_buffer);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, hop by hop
  // Bodies go to the page as the server sent them.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, ex.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_body_bytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, ex.get());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, ex.get());
  if (req.connect_timeout_ms) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, *req.connect_timeout_ms);
  if (!settings.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
  // Over HTTP/2 the uploads of a run share one connection: a new one waits for the connection being made to
  // say whether it multiplexes (its TLS handshake names the protocol), in place of opening one of its own.
  // Over HTTP/1.1 each has its own. Plain http is never HTTP/2 here, and there waiting would hold every
  // upload back until the first answer told curl so.
  if (!ex->upload_id.empty() && req.url.scheme == "https") curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);

  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.body || req.file) {
    // Bodies are handed over piece by piece and cannot be rewound: libcurl would otherwise send a body
    // again on its own when a reused connection closes unanswered, and an upload the service had stored
    // would be stored twice. Such a failure goes back to the page, whose queue decides.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size(req)));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Impl::on_read_body);
    curl_easy_setopt(h, CURLOPT_READDATA, ex.get());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  apply_proxy(h, ex->proxy);

  HeaderList list;
  auto has = [&](std::string_view name) {
    for (auto& [n, v] : req.headers) {
      if (n == name) return true;
    }
    return false;
  };
  bool ok = true;
  for (auto& [name, value] : req.headers) {
    // "name;" is how curl is told to send a header with an empty value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    ok = ok && append_header(list, line);
  }
  // Headers curl would otherwise add on its own.
  if (!has("content-type")) ok = ok && append_header(list, "Content-Type:");
  ok = ok && append_header(list, "Expect:");
  if (!req.body && !req.file && (req.method == "POST" || req.method == "PUT"))
    ok = ok && append_header(list, "Content-Length: 0");
  if (has("range")) ok = ok && append_header(list, "Accept-Encoding: identity");
  if (!has("user-agent")) ok = ok && append_header(list, "User-Agent: " + settings.user_agent);
  ok = ok && append_header(list, "Origin: " + ex->origin);
  if (!has("accept")) ok = ok && append_header(list, "Accept: */*");
  if (auto cookie = jar.header_for(req.url)) ok = ok && append_header(list, "Cookie: " + *cookie);
  if (!ok) return failure::sending(req.url.href());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return failure::sending(req.url.href());
  ex->easy = std::move(easy);
  ex->header_list = std::move(list);
  active[h] = ex;
  return std::nullopt;
}

void Engine::Impl::abort_transfer(const std::shared_ptr<Exchange>& ex, std::string text) {
  if (ex->stage != Exchange::Stage::answered) return fail_send(ex, std::move(text));
  detach(*ex);
  auto body = std::move(ex->body);
  if (!body) return;
  body->ended = true;
  body->transfer.reset();
  body->error = std::move(text);
  serve_reader(body);
}

void Engine::Impl::detach(Exchange& ex) {
  // The reader of the hop's file is let go; one stuck in the system ends by itself when the system returns.
  if (ex.feed) ex.feed->abandon();
  ex.feed.reset();
  ex.waiting_for_file = false;
  ex.paced_grant = 0;
  ex.waiting_for_budget = false;
  if (!ex.easy) return;
  curl_multi_remove_handle(multi.get(), ex.easy.get());
  active.erase(ex.easy.get());
  ex.easy.reset();
  ex.header_list.reset();
}

void Engine::Impl::collect_finished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    auto it = active.find(easy);
    if (it == active.end()) continue;
    auto ex = it->second;
    detach(*ex);
    finished(ex, result);
  }
}

void Engine::Impl::finished(const std::shared_ptr<Exchange>& ex, CURLcode result) {
  if (ex->failure) return fail_send(ex, *ex->failure);
  if (ex->redirect_to) return follow_redirect(ex);
  if (result != CURLE_OK) {
    log_transfer_failure(result, ex->stage == Exchange::Stage::answered, ex->request().url, ex->error_buffer);
  }
  if (ex->stage == Exchange::Stage::answered) {
    auto body = std::move(ex->body);
    if (!body) return;
    body->ended = true;
    body->transfer.reset();
    if (result != CURLE_OK) body->error = failure_text(result, true, ex->request().url.href());
    serve_reader(body);
    if (!body->upload_id.empty()) upload_body_changed(body);
    return;
  }
  if (ex->stage == Exchange::Stage::in_flight) {
    fail_send(ex,
              result == CURLE_OK ? failure::sending(ex->request().url.href())
                                 : failure_text(result, false, ex->request().url.href()),
              transient_failure(result));
  }
}

}  // namespace tarnwick::http_bridge
