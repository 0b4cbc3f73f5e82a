// Header rules, reason phrases, response head lines, UTF-8 errors and data: URLs.
#include <gtest/gtest.h>

#include "http_bridge/http_text.hpp"

namespace tarnwick::http_bridge {
namespace {

TEST(HttpTextTest, ForbiddenRequestHeaders) {
  for (const char* name : {"accept-charset",
                           "accept-encoding",
                           "access-control-request-headers",
                           "access-control-request-method",
                           "connection",
                           "content-length",
                           "cookie",
                           "date",
                           "dnt",
                           "expect",
                           "host",
                           "origin",
                           "referer",
                           "set-cookie",
                           "te",
                           "trailer",
                           "transfer-encoding",
                           "upgrade",
                           "via",
                           "proxy-authorization",
                           "proxy-anything",
                           "sec-fetch-site",
                           "sec-"}) {
    EXPECT_TRUE(forbidden_request_header(name)) << name;
  }
  for (const char* name : {"authorization", "content-type", "accept", "range", "user-agent", "x-proxy", "secret"}) {
    EXPECT_FALSE(forbidden_request_header(name)) << name;
  }
}

TEST(HttpTextTest, TokensAndValues) {
  EXPECT_TRUE(valid_method("PROPFIND"));
  EXPECT_TRUE(valid_method("get"));
  // A line break in the method would end the request line early and let the rest pass as a header
  // of its own.
  EXPECT_FALSE(valid_method("GET\r\nX: y"));
  EXPECT_FALSE(valid_method("G(ET"));
  EXPECT_TRUE(valid_header_name("x-custom_1"));
  EXPECT_FALSE(valid_header_name("x:y"));
  EXPECT_FALSE(valid_header_name("x y"));
  // Tabs, spaces and bytes above 0x7f are allowed in a value, while CR and DEL are not.
  EXPECT_TRUE(valid_header_value("a\tb \xc3\xa9~"));
  EXPECT_FALSE(valid_header_value("a\rb"));
  EXPECT_FALSE(valid_header_value("a\x7f"));
}

TEST(HttpTextTest, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(308), "Permanent Redirect");
  // A status with no known phrase gives an empty string, not an error.
  EXPECT_EQ(reason_phrase(299), "");
}

TEST(HttpTextTest, HeadLines) {
  using Kind = HeadLine::Kind;
  struct Case {
    std::string line;
    Kind kind;
    int status;
    const char* name;
    const char* value;
  };
  // A status line with no number gives status 0, and a short one such as "2" is taken as it
  // stands. Field names come back in lower case with the value trimmed at both ends, so
  // "Set-Cookie:  a=1; Path=/ \t" gives "set-cookie" and "a=1; Path=/". Leading white space makes
  // a line a continuation, even when nothing is left after trimming.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", Kind::status, 404, "", ""},
      {"HTTP/2 200\r\n", Kind::status, 200, "", ""},
      {"HTTP/1.1 2\r\n", Kind::status, 2, "", ""},
      {"HTTP/1.1\r\n", Kind::status, 0, "", ""},
      {"\r\n", Kind::end, 0, "", ""},
      {"Set-Cookie:  a=1; Path=/ \t\r\n", Kind::field, 0, "set-cookie", "a=1; Path=/"},
      {"X-Empty:\r\n", Kind::field, 0, "x-empty", ""},
      {" \t folded on\r\n", Kind::continuation, 0, "", "folded on"},
      {"  ", Kind::continuation, 0, "", ""},  // found by fuzzing: threw inside the HTTP client's callback
      {"no colon here\r\n", Kind::other, 0, "", ""},
  };
  for (const Case& c : cases) {
    // All four fields are compared for each line, so those that a kind doesn't use must hold their
    // defaults: 0 or an empty string.
    const HeadLine head = parse_head_line(c.line);
    EXPECT_EQ(head.kind, c.kind) << c.line;
    EXPECT_EQ(head.status, c.status) << c.line;
    EXPECT_EQ(head.name, c.name) << c.line;
    EXPECT_EQ(head.value, c.value) << c.line;
  }
}

TEST(HttpTextTest, Utf8Errors) {
  struct Case {
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"plain", nullptr},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", nullptr},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"x\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xf0\x9f\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    auto error = utf8_error(c.bytes);
    if (!c.error)
      EXPECT_FALSE(error) << *error;
    else
      EXPECT_EQ(error.value_or("<valid>"), c.error);
  }
}

TEST(HttpTextTest, DataUrls) {
  // `bytes` is a std::string because one expected result begins with a NUL, where a C string would
  // end.
  struct Case {
    const char* after_scheme;
    const char* type;
    std::string bytes;
  };
  // A missing or malformed type falls back to the US-ASCII default, and a URL that starts with a
  // parameter gets text/plain in front of it. Type names are lowered, but quoted parameter values
  // are kept as written. White space inside base64 data is skipped, so "AA E=" decodes as "AAE="
  // to the bytes 0 and 1.
  const Case cases[] = {
      {",Hello%2C%20World!", "text/plain;charset=US-ASCII", "Hello, World!"},
      {"text/html,<b>x</b>", "text/html", "<b>x</b>"},
      {"Image/PNG;base64,iVBO", "image/png", "\x89PN"},
      {"application/octet-stream;base64,AA E=", "application/octet-stream", std::string("\0\x01", 2)},
      {";charset=utf-8,x", "text/plain;charset=utf-8", "x"},
      {"text/plain;charset=\"a b\";base64 ,YQ==", "text/plain;charset=\"a b\"", "a"},
      {"not a type,x", "text/plain;charset=US-ASCII", "x"},
      // Found by fuzzing: control bytes in a parameter reached the Content-Type header.
      {"text/html ; charset=\"u\x01\x1fQ\",z", "text/html", "z"},
      {"text/html;a=b\x7f;c=d,z", "text/html;c=d", "z"},
  };
  for (const Case& c : cases) {
    auto body = decode_data_url(c.after_scheme);
    ASSERT_TRUE(body) << c.after_scheme << ": " << body.error();
    EXPECT_EQ(body->content_type, c.type) << c.after_scheme;
    EXPECT_EQ(body->bytes, c.bytes) << c.after_scheme;
  }
  // Without a comma there is no data part at all, which has an error of its own, distinct from
  // data that can't be decoded.
  EXPECT_EQ(decode_data_url("text/plain").error(), "failed to process data url");
  // In order: a single character carries 6 bits, too few for a byte; data follows the padding; the
  // characters are outside the alphabet; and padding follows a group of four that is already
  // complete.
  for (const char* bad : {";base64,A", ";base64,AB=C", ";base64,****", ";base64,QUJD="}) {
    auto body = decode_data_url(bad);
    ASSERT_FALSE(body) << bad;
    EXPECT_EQ(body.error(), "failed to decode data url into bytes") << bad;
  }
}

}  // namespace
}  // namespace tarnwick::http_bridge
