// Which calls the bridge takes. The custom scheme's URLs can be requested by any page the web view shows
// (a file:// page, a foreign site that slipped past navigation control), so each call is judged by the page
// showing in the view, the Origin it came with and the key the app handed its own page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::bridge {

// The app's own pages: those of its custom scheme, and in development builds those of the dev server.
struct OwnPages {
  std::string origin;      // "tarnwick://localhost"
  std::string dev_origin;  // "http://localhost:1420", or empty outside development builds

  // Whether a page at `uri` is one of them. A look-alike such as "tarnwick://localhost.evil/" is not.
  bool is_own_uri(std::string_view uri) const;
  // Whether an Origin header names one of them; "null" (an opaque origin) never does.
  bool is_own_origin(std::string_view origin) const;
};

// What the transport knows about one call.
struct CallRequest {
  bool from_app_view = false;                // made by the web view the app created
  std::optional<std::string_view> view_uri;  // the page that view shows now
  std::string_view method;
  std::optional<std::string_view> origin;  // the Origin header; WebKit leaves it out of some own-page calls
  std::optional<std::string_view> key;     // the key header
};

// True when the call comes from the app's own page and carries `page_key`, the key that page was given.
bool admits_call(const OwnPages& pages, std::string_view page_key, const CallRequest& request);

// Compares a key without stopping at the first difference, so timing tells a page nothing about the key.
bool keys_equal(std::string_view given, std::string_view expected);

}  // namespace tarnwick::bridge
