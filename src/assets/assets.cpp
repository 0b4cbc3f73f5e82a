#include "assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tarnwick::assets {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every maximal invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(const std::string& in) {
  static const std::string replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0, n = in.size();
  while (i < n) {
    unsigned char c = s[i];
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      unsigned char b = s[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (j == len) {
      out.append(in, i, len);
      i += len;
    } else {
      out += replacement;
      i += j;
    }
  }
  return out;
}

bool starts_with_bytes(const std::string& body, std::initializer_list<int> sig, size_t offset = 0) {
  if (body.size() < offset + sig.size()) return false;
  size_t i = offset;
  for (int b : sig) {
    if (b >= 0 && static_cast<unsigned char>(body[i]) != b) return false;
    ++i;
  }
  return true;
}

// Types told by the bytes themselves, for the formats that carry a signature.
std::optional<std::string> sniff(const std::string& b) {
  if (starts_with_bytes(b, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (starts_with_bytes(b, {0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts_with_bytes(b, {'G', 'I', 'F', '8'})) return "image/gif";
  if (starts_with_bytes(b, {'R', 'I', 'F', 'F'}) && starts_with_bytes(b, {'W', 'E', 'B', 'P'}, 8)) return "image/webp";
  if (starts_with_bytes(b, {0x00, 0x00, 0x01, 0x00})) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(b, {'%', 'P', 'D', 'F', '-'})) return "application/pdf";
  if (starts_with_bytes(b, {'P', 'K', 0x03, 0x04})) return "application/zip";
  if (starts_with_bytes(b, {0x1F, 0x8B})) return "application/gzip";
  if (starts_with_bytes(b, {0x00, 'a', 's', 'm'})) return "application/wasm";
  if (starts_with_bytes(b, {'w', 'O', 'F', 'F'})) return "font/woff";
  if (starts_with_bytes(b, {'w', 'O', 'F', '2'})) return "font/woff2";
  if (starts_with_bytes(b, {'f', 't', 'y', 'p'}, 4)) return "video/mp4";
  return std::nullopt;
}

std::string type_by_extension(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "mp4") return "video/mp4";
  if (ext == "bin") return "application/octet-stream";
  if (ext == "rtf") return "application/rtf";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  return "text/html";
}

}  // namespace

std::string percent_decode_lossy(const std::string& text) {
  std::string raw;
  raw.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int hi, lo;
    if (text[i] == '%' && i + 2 < text.size() &&
        (hi = hex_value(text[i + 1])) >= 0 && (lo = hex_value(text[i + 2])) >= 0) {
      raw.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      raw.push_back(text[i]);
    }
  }
  return utf8_lossy(raw);
}

std::string content_type_for(const std::string& path, const std::string& body) {
  auto sniffed = sniff(body);
  if (sniffed && !path.ends_with(".svg")) return *sniffed;
  return type_by_extension(path);
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(size);
  std::array<uint8_t, 4096> buffer;
  size_t in_left = size;
  const uint8_t* in = data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT ||
         (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && in_left > 0)) {
    size_t out_left = buffer.size();
    uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - out_left);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

AssetResponder::AssetResponder(std::string origin, std::span<const Entry> entries)
    : origin_(std::move(origin)), entries_(entries) {}

std::optional<std::string> AssetResponder::lookup(const std::string& key) const {
  for (const auto& e : entries_) {
    if (key == e.path) return brotli_decompress(e.data, e.size);
  }
  return std::nullopt;
}

Response AssetResponder::respond(const std::string& url) const {
  std::string path = url.substr(0, url.find_first_of("?#"));
  path = path.starts_with(origin_) ? path.substr(origin_.size()) : std::string();
  if (path.ends_with('/')) path.pop_back();
  path = percent_decode_lossy(path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  Response r;
  r.headers.emplace_back("Access-Control-Allow-Origin", origin_);
  for (const std::string& key : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    auto body = lookup("/" + key);
    if (!body) continue;
    r.status = 200;
    r.headers.emplace_back("Content-Type", content_type_for(path, *body));
    r.body = std::move(*body);
    return r;
  }
  r.status = 500;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = "asset not found: " + path;
  return r;
}

}  // namespace tarnwick::assets
