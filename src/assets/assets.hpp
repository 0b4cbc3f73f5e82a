// Serves the embedded interface for requests of the app's custom scheme.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "assets/table.hpp"

namespace tarnwick::assets {

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class AssetResponder {
 public:
  // `origin` is the custom scheme followed by "://localhost"; `entries` defaults to the generated table.
  explicit AssetResponder(std::string origin, std::span<const Entry> entries = table());

  // Answers one request of the custom scheme, given its full URL.
  Response respond(const std::string& url) const;

  // The decompressed bytes of the entry with exactly this key, if any.
  std::optional<std::string> lookup(const std::string& key) const;

 private:
  std::string origin_;
  std::span<const Entry> entries_;
};

// Decompresses one Brotli stream; nullopt when it is not valid.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

// Percent-decodes `text`; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(const std::string& text);

// The content type for `body` requested under `path`.
std::string content_type_for(const std::string& path, const std::string& body);

}  // namespace tarnwick::assets
