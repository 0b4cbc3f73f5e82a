/*
 * Decides whether a call is admitted, by checking the view, the page it shows, the HTTP method,
 * the Origin header and the key in turn. One failed check refuses the call.
 */
#include "bridge/admission.hpp"

namespace tarnwick::bridge {

namespace {

// `uri` is `origin` itself or something under it: the origin must end where a path, query or fragment starts.
bool under(std::string_view uri, std::string_view origin) {
  // Every string starts with the empty string, so an empty `dev_origin` has to be refused here.
  if (origin.empty() || !uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace

bool OwnPages::is_own_uri(std::string_view uri) const { return under(uri, origin) || under(uri, dev_origin); }

bool OwnPages::is_own_origin(std::string_view given) const {
  // Without the emptiness test, an empty Origin header would match an unset `dev_origin`.
  return given == origin || (!dev_origin.empty() && given == dev_origin);
}

bool keys_equal(std::string_view given, std::string_view expected) {
  // An empty expected key matches nothing, so no call passes before a key exists.
  if (expected.empty() || given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

bool admits_call(const OwnPages& pages, std::string_view page_key, const CallRequest& request) {
  if (!request.from_app_view || !request.view_uri || !pages.is_own_uri(*request.view_uri)) return false;
  if (request.method != "POST") return false;
  // A missing Origin is accepted; one that is present must match exactly.
  if (request.origin && !pages.is_own_origin(*request.origin)) return false;
  return request.key && keys_equal(*request.key, page_key);
}

}  // namespace tarnwick::bridge
