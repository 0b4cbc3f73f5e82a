#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "assets/assets.hpp"

using tarnwick::assets::AssetResponder;
using tarnwick::assets::Entry;

namespace {

const std::string origin = "tarnwick://localhost";
const std::string index_html =
    "<!doctype html><html lang=\"en\"><head></head><body><div id=\"root\"></div></body></html>";
const std::string script = "console.log('hi');";
const std::string style = "body{margin:0}";
// The eight bytes are the PNG signature, enough to tell the type from the content; what follows is
// not a real image. The explicit length ends the string after the signature.
const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-png";

std::vector<unsigned char> compress(const std::string& plain) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::vector<unsigned char> out(size);
  // `size` is the buffer's capacity going in and the number of bytes written coming out, which is
  // why the buffer is cut to it afterwards.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Owns the compressed bytes and the entries that point into them, so a Table must outlive any
// responder that uses its entries. A copy's entries would still point into the original's buffers,
// so tests pass it by reference or use its entries in place.
struct Table {
  std::vector<std::vector<unsigned char>> blobs;
  std::vector<Entry> entries;
  Table(std::initializer_list<std::pair<const char*, std::string>> files) {
    blobs.reserve(files.size());
    for (auto& [path, body] : files) {
      blobs.push_back(compress(body));
      // The pointer is taken once the blob sits in `blobs`. Moving a vector keeps its heap buffer,
      // so the pointer would stay good even if `blobs` grew.
      entries.push_back({path, blobs.back().data(), blobs.back().size()});
    }
  }
};

// /img/logo has no extension and /docs/readme.txt has a misleading one, yet both hold PNG bytes.
// That lets the cases tell a type read from the bytes from one read from the path.
const Table& standard() {
  static const Table t{{"/index.html", index_html},
                       {"/assets/index-CfPIoEYE.js", script},
                       {"/assets/index-DbYxkwr1.css", style},
                       {"/img/logo", png},
                       {"/docs/readme.txt", png},
                       {"/icons/mark.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
                       {"/nested/index.html", "nested"},
                       {"/about.html", "about"}};
  return t;
}

std::string header(const tarnwick::assets::Response& r, const std::string& name) {
  for (auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

}  // namespace

struct Case {
  std::string name;  // the case's name in the test list
  std::string url;
  std::string body;
  std::string type;
};

// What a failure prints for the case: its URL, or the start of a long one.
void PrintTo(const Case& c, std::ostream* out) {
  *out << (c.url.size() > 80 ? c.url.substr(0, 80) + "... (" + std::to_string(c.url.size()) + " bytes)" : c.url);
}

// Empty, but TEST_P needs a class to hang the parameter on. Its instantiated tests are listed
// under Table/ServingRequests, apart from the plain ServingRequests tests further down.
class ServingRequests : public ::testing::TestWithParam<Case> {};

TEST_P(ServingRequests, AnswerWithTheEntryAndItsType) {
  AssetResponder responder(origin, standard().entries);
  const Case& c = GetParam();
  auto r = responder.respond(c.url);
  EXPECT_EQ(r.status, 200) << c.url;
  EXPECT_EQ(r.body, c.body) << c.url;
  EXPECT_EQ(header(r, "Content-Type"), c.type) << c.url;
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(header(r, "Content-Security-Policy"), "<none>");
  // The two are the type and the allowed origin checked above, so a further header on these
  // answers fails here.
  EXPECT_EQ(r.headers.size(), 2u);
}

// The body and the type are chosen separately. /report.csv is not in the table, so the entry
// document answers, yet the type is text/csv because the extension is taken from the requested
// path. /x.unknown gets the same body and falls back to text/html. In the encoded path %2D becomes
// "-" before the lookup, so the script is found. The last argument names each test after its case,
// so the names must be unique and usable as test names.
INSTANTIATE_TEST_SUITE_P(
    Table, ServingRequests,
    ::testing::Values(
        Case{"OriginAlone", "tarnwick://localhost", index_html, "text/html"},
        Case{"Root", "tarnwick://localhost/", index_html, "text/html"},
        Case{"EntryDocument", "tarnwick://localhost/index.html", index_html, "text/html"},
        Case{"QueryAndFragmentIgnored", "tarnwick://localhost/assets/index-CfPIoEYE.js?v=1#top", script,
             "text/javascript"},
        Case{"PercentEncodedPath", "tarnwick://localhost/assets/index%2DCfPIoEYE.js", script, "text/javascript"},
        Case{"Stylesheet", "tarnwick://localhost/assets/index-DbYxkwr1.css", style, "text/css"},
        Case{"PageRoute", "tarnwick://localhost/patients/42", index_html, "text/html"},
        Case{"TrailingSlash", "tarnwick://localhost/assets/index-CfPIoEYE.js/", script, "text/javascript"},
        // Lookup order: the path, then .html, then /index.html, then the entry document.
        Case{"PathWithHtml", "tarnwick://localhost/about", "about", "text/html"},
        Case{"PathWithIndexHtml", "tarnwick://localhost/nested", "nested", "text/html"},
        // The type comes from the bytes first, then from the requested path's extension.
        Case{"TypeFromBytes", "tarnwick://localhost/img/logo", png, "image/png"},
        Case{"BytesBeforeExtension", "tarnwick://localhost/docs/readme.txt", png, "image/png"},
        Case{"SvgByExtension", "tarnwick://localhost/icons/mark.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>",
             "image/svg+xml"},
        Case{"CsvByExtension", "tarnwick://localhost/report.csv", index_html, "text/csv"},
        Case{"JsonByExtension", "tarnwick://localhost/data.json", index_html, "application/json"},
        Case{"MjsByExtension", "tarnwick://localhost/old.mjs", index_html, "text/javascript"},
        Case{"IcoByExtension", "tarnwick://localhost/favicon.ico", index_html, "image/vnd.microsoft.icon"},
        Case{"UnknownExtension", "tarnwick://localhost/x.unknown", index_html, "text/html"},
        // Odd shapes still get the entry document.
        Case{"DotDotSegments", "tarnwick://localhost/../../etc/passwd", index_html, "text/html"},
        Case{"EncodedNul", "tarnwick://localhost/%00", index_html, "text/html"},
        Case{"InvalidUtf8", "tarnwick://localhost/%ff%fe%C3", index_html, "text/html"},
        Case{"LonePercent", "tarnwick://localhost/%", index_html, "text/html"},
        Case{"QueryAlone", "tarnwick://localhost/?only=query", index_html, "text/html"},
        Case{"OtherOrigin", "other://host/assets/index-CfPIoEYE.js", index_html, "text/html"},
        Case{"VeryLongPath", "tarnwick://localhost/" + std::string(100000, 'a'), index_html, "text/html"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// None of the lookup steps can succeed here, since the table has a script and no index.html. The
// message gives the path without its leading slash and query: /missing/page?x=1 becomes
// missing/page. The allowed origin is sent on this failure too.
TEST(ServingRequests, WithoutAnEntryDocumentAnswers500WithThePath) {
  Table only_script{{"/assets/app.js", script}};
  AssetResponder responder(origin, only_script.entries);
  auto r = responder.respond("tarnwick://localhost/missing/page?x=1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "asset not found: missing/page");
  EXPECT_EQ(header(r, "Content-Type"), "text/plain");
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), origin);
}

// The entry is found by name but its five bytes are not a Brotli stream. As it is the entry
// document itself, nothing is left to fall back on and the answer is 500. The message also shows
// that a request for "/" is looked up as index.html.
TEST(ServingRequests, AnEntryThatDoesNotDecompressCountsAsAMiss) {
  static const unsigned char garbage[] = {1, 2, 3, 4, 5};
  std::vector<Entry> entries{{"/index.html", garbage, sizeof garbage}};
  AssetResponder responder(origin, entries);
  auto r = responder.respond("tarnwick://localhost/");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "asset not found: index.html");
}

TEST(PercentDecoding, InvalidUtf8BecomesTheReplacementCharacter) {
  using tarnwick::assets::percent_decode_lossy;
  EXPECT_EQ(percent_decode_lossy("a%20b"), "a b");
  EXPECT_EQ(percent_decode_lossy("%C3%A9"), "\xC3\xA9");
  // The byte FF cannot occur in UTF-8, so it turns into U+FFFD, written here as its three bytes EF
  // BF BD.
  EXPECT_EQ(percent_decode_lossy("%ff"), "\xEF\xBF\xBD");
  // E2 82 is the start of a three-byte character with its last byte missing. The cut sequence
  // gives one replacement character, not one for each byte.
  EXPECT_EQ(percent_decode_lossy("%E2%82"), "\xEF\xBF\xBD");
  // "%zz" has no hex digits and "%4" has one too few, so neither is an escape and both stay as
  // they are.
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
}

TEST(Decompression, LargeBodiesRoundTrip) {
  std::string big(600000, '\0');
  // The pattern repeats every 251 bytes, so it packs to far less than its 600000 bytes. The
  // decompressor is told only the packed length and has to find room for the much larger result
  // itself. Zero bytes and bytes above 127 occur too, so the body cannot be treated as text.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  auto packed = compress(big);
  auto plain = tarnwick::assets::brotli_decompress(packed.data(), packed.size());
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, big);
  // Half a stream must give no result at all, rather than the part that could be unpacked.
  EXPECT_FALSE(tarnwick::assets::brotli_decompress(packed.data(), packed.size() / 2));
}
