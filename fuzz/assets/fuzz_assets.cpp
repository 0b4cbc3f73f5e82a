// The asset responder's path resolver: any URL of the custom scheme, over a small table of its own (the
// generated one would tie the target to an interface build). The input is the URL after the origin.
#include <brotli/encode.h>

#include <array>
#include <string>
#include <vector>

#include "assets/assets.hpp"
#include "fuzz_support.hpp"
#include "http_bridge/http_text.hpp"

using namespace tarnwick;

namespace {

constexpr const char* origin = "tarnwick://localhost";

struct Table {
  std::vector<std::string> paths, contents, compressed;
  std::vector<assets::Entry> entries;
};

std::string compress(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

const Table& table() {
  static const Table t = [] {
    Table t;
    const std::array<std::pair<const char*, std::string>, 6> files = {{
        {"/index.html", "<!doctype html><div id=\"root\"></div>"},
        {"/assets/index-Ab-1.js", "export {}"},
        {"/assets/index-Ab-1.css", "body{}"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/logo.svg", "<svg/>"},
        {"/photo", "\x89PNG\r\n\x1a\n...."},
    }};
    for (const auto& [path, content] : files) {
      t.paths.emplace_back(path);
      t.contents.push_back(content);
      t.compressed.push_back(compress(content));
    }
    // An entry whose bytes are not Brotli: a failed decompression counts as a miss.
    t.paths.emplace_back("/broken.js");
    t.contents.emplace_back();
    t.compressed.emplace_back("not brotli at all");
    for (std::size_t i = 0; i < t.paths.size(); ++i) {
      t.entries.push_back(
          {t.paths[i].c_str(), reinterpret_cast<const unsigned char*>(t.compressed[i].data()), t.compressed[i].size()});
    }
    return t;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string tail(fuzz::text_of(data, size));
  const Table& t = table();
  const assets::AssetResponder responder(origin, t.entries);
  for (const std::string& url : {std::string(origin) + tail, tail}) {
    const assets::Response r = responder.respond(url);
    // The entry document is in the table, so every request finds something.
    FUZZ_CHECK(r.status == 200);
    FUZZ_CHECK(r.headers.size() == 2);
    FUZZ_CHECK(r.headers[0].first == "Access-Control-Allow-Origin" && r.headers[0].second == origin);
    FUZZ_CHECK(r.headers[1].first == "Content-Type" && !r.headers[1].second.empty());
    bool from_table = false;
    for (std::size_t i = 0; i + 1 < t.contents.size(); ++i) from_table |= r.body == t.contents[i];
    FUZZ_CHECK(from_table);
  }
  FUZZ_CHECK(!http_bridge::utf8_error(assets::percent_decode_lossy(tail)));
  return 0;
}
