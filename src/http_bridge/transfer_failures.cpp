// What a failed transfer means to the page (its text, and whether a later try may get through), and the
// line it leaves in the log.
#include <glib.h>

#include <string_view>

#include "http_bridge/engine_worker.hpp"

namespace tarnwick::http_bridge {
namespace {

// curl's text may quote a proxy setting it could not use, and that may hold a user name and password
// ("Unsupported proxy scheme for 'ftp://user:secret@proxy:21'"). Whatever stands before an '@', back to the
// previous blank, quote or bracket, is left out.
std::string without_credentials(std::string_view text) {
  constexpr std::string_view stops = " \t\r\n'\"()<>";
  std::string out;
  std::size_t kept = 0;  // `text` up to here is in `out`
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    std::size_t start = at;
    while (start > kept && stops.find(text[start - 1]) == std::string_view::npos) --start;
    out += text.substr(kept, start - kept);
    if (start < at) out += "***";
    kept = at;
  }
  out += text.substr(kept);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Failures before any response arrived that mean "the request did not get through".
bool sending_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_PROXY:
    case CURLE_READ_ERROR:
    case CURLE_SEND_FAIL_REWIND:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The one place a curl code becomes a text for the page. `answered`: the response head had arrived, so the
// failure happened while the body was streaming.
std::string failure_text(CURLcode code, bool answered, const std::string& url) {
  if (!answered && sending_failure(code)) return failure::sending(url);
  return failure::transport(curl_easy_strerror(code), url);
}

// Failures a later try may get past: the service could not be reached, or the connection broke or timed
// out. Refusals, certificate problems and bad answers are final.
bool transient_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_FAIL_REWIND:
      return true;
    default:
      return false;
  }
}

// The text the page gets says what failed; curl's own account says why (which host did not answer, what
// the certificate lacked). Only the URL's origin is written: its path and query may carry what the log must
// not hold, such as a patient's name searched for. Logged as a message, not a warning: a network that
// comes and goes is no fault of the program's, and G_DEBUG=fatal-warnings must not end it.
void log_transfer_failure(CURLcode code, bool answered, const Url& url, const char* curl_detail) {
  const std::string text = failure_text(code, answered, url.origin() + "/...");
  const std::string detail = without_credentials(curl_detail);
  if (detail.empty()) {
    g_log("tarnwick-http", G_LOG_LEVEL_MESSAGE, "%s", text.c_str());
  } else {
    g_log("tarnwick-http", G_LOG_LEVEL_MESSAGE, "%s; curl: %s", text.c_str(), detail.c_str());
  }
}

}  // namespace tarnwick::http_bridge
