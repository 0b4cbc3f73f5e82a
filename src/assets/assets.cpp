/*
 * Answers a URL of the custom scheme with one of the embedded files. `respond` reduces the URL to
 * a path and tries a short list of keys through `lookup`, which finds the matching table entry and
 * hands its bytes to `brotli_decompress`. The content type comes from the decompressed bytes where
 * they carry a known signature, otherwise from the extension of the requested path. Nothing is
 * cached, so each request decompresses its file again.
 */
#include "assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/text.hpp"

namespace tarnwick::assets {

namespace {

// A negative number in `sig` matches any byte. The cast to unsigned char matters where char is
// signed: 0x89 would otherwise read as a negative number and never equal the signature.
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
  // RIFF is a container shared by several formats, so the form name at offset 8 is checked too;
  // bytes 4 to 7 hold a length and are skipped.
  if (starts_with_bytes(b, {'R', 'I', 'F', 'F'}) && starts_with_bytes(b, {'W', 'E', 'B', 'P'}, 8)) return "image/webp";
  if (starts_with_bytes(b, {0x00, 0x00, 0x01, 0x00})) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(b, {'%', 'P', 'D', 'F', '-'})) return "application/pdf";
  if (starts_with_bytes(b, {'P', 'K', 0x03, 0x04})) return "application/zip";
  if (starts_with_bytes(b, {0x1F, 0x8B})) return "application/gzip";
  if (starts_with_bytes(b, {0x00, 'a', 's', 'm'})) return "application/wasm";
  if (starts_with_bytes(b, {'w', 'O', 'F', 'F'})) return "font/woff";
  if (starts_with_bytes(b, {'w', 'O', 'F', '2'})) return "font/woff2";
  // The first four bytes are the box length, which varies, so the match starts at offset 4.
  if (starts_with_bytes(b, {'f', 't', 'y', 'p'}, 4)) return "video/mp4";
  return std::nullopt;
}

// The comparison is case-sensitive. A path with no extension or an unlisted one counts as
// text/html, which suits page routes such as "/settings".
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

std::string percent_decode_lossy(const std::string& text) { return text::utf8_lossy(text::percent_decode(text)); }

std::string content_type_for(const std::string& path, const std::string& body) {
  auto sniffed = sniff(body);
  // A path ending in ".svg" keeps the type of its extension whatever the first bytes look like.
  if (sniffed && !path.ends_with(".svg")) return *sniffed;
  return type_by_extension(path);
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  // Only a starting size: the output is usually larger than the compressed input, and the string
  // grows as needed.
  out.reserve(size);
  std::array<uint8_t, 4096> buffer;
  size_t in_left = size;
  const uint8_t* in = data;
  // This starting value makes the loop run at least once, even for empty input.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Stops on success, on an error, or when the decoder wants more input and none is left. A
  // truncated stream therefore ends with NEEDS_MORE_INPUT and is reported as a failure below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT ||
         (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && in_left > 0)) {
    size_t out_left = buffer.size();
    uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next_out, nullptr);
    // `out_left` is the unused room, so the difference is what this pass produced: with 1000 bytes
    // left of 4096, 3096 are appended.
    out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - out_left);
  }
  // Freed before the result is judged, so both returns below leave no decoder behind.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

AssetResponder::AssetResponder(std::string origin, std::span<const Entry> entries)
    : origin_(std::move(origin)), entries_(entries) {}

std::optional<std::string> AssetResponder::lookup(const std::string& key) const {
  for (const auto& e : entries_) {
    // The first entry with the key decides. If its data does not decompress, the result is
    // nullopt, just as for an unknown key.
    if (key == e.path) return brotli_decompress(e.data, e.size);
  }
  return std::nullopt;
}

Response AssetResponder::respond(const std::string& url) const {
  // Without a query or fragment the search gives npos and the whole URL is kept.
  std::string path = url.substr(0, url.find_first_of("?#"));
  path = path.starts_with(origin_) ? path.substr(origin_.size()) : std::string();
  if (path.ends_with('/')) path.pop_back();
  // Decoding comes after the query and fragment are cut, so an encoded "%3F" or "%23" stays part
  // of the file name.
  path = percent_decode_lossy(path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    // The leading slash goes because the loop below puts one in front of each key.
    path.erase(0, 1);
  }

  Response r;
  r.headers.emplace_back("Access-Control-Allow-Origin", origin_);
  // For "/docs/" the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html".
  // The last lets a route known only to the interface's own script still load the start page.
  for (const std::string& key : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    auto body = lookup("/" + key);
    if (!body) continue;
    r.status = 200;
    // The type is worked out before the body is moved away on the next line.
    r.headers.emplace_back("Content-Type", content_type_for(path, *body));
    r.body = std::move(*body);
    return r;
  }
  // Reached only when not even "/index.html" could be read.
  r.status = 500;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = "asset not found: " + path;
  return r;
}

}  // namespace tarnwick::assets
