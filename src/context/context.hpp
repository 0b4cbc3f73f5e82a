// The application context: identity, the one window, the permission set and the window icon, fixed when
// the program is built.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"

namespace tarnwick::context {

inline constexpr const char* identifier = "co.tarnwick.uploader";
inline constexpr const char* product_name = "Tarnwick Uploader";
// "MAJOR.MINOR.PATCH", as set in the build (the project version).
extern const char* const version_text;
// The origin of the service this build talks to (a build setting).
extern const char* const service_origin;
inline constexpr const char* scheme = "tarnwick";
// The origin of the app's own pages: the custom scheme with host "localhost".
inline constexpr const char* own_origin = "tarnwick://localhost";

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;          // "Tarnwick Uploader"
  std::string version_text;  // context::version_text
  Version version;
  std::string description;
};

struct WindowConfig {
  std::string label = "main";
  std::string start_page = "index.html";
  std::string title = "Tarnwick Uploader";
  int width = 900, height = 700;
  int min_width = 600, min_height = 500;
};

struct Icon {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, straight alpha
};

struct AppContext {
  PackageInfo package;
  std::string identifier;      // "co.tarnwick.uploader"
  std::string service_origin;  // e.g. "https://app.tarnwick.co"
  std::string dev_server_url;  // empty unless the interface is loaded from the development server
  bool automation = false;     // the WebDriver seam was built in
  WindowConfig window;
  bridge::Grant grant;
  Icon icon;
};

// Builds the context; fails when the built-in data is inconsistent (a bad version text, a bad icon).
std::expected<AppContext, std::string> build();

// Parses "MAJOR.MINOR.PATCH".
std::expected<Version, std::string> parse_version(const std::string& text);

// The HTTP scope of the main window's grant for a service origin and domain.
bridge::Scope http_scope(const std::string& service_origin, const std::string& service_domain);

}  // namespace tarnwick::context
