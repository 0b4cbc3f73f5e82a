// Byte-level text helpers shared by the host's parsers: ASCII case, %XX escapes and UTF-8.
//
// GLib's near relatives answer differently on some inputs, so they are not used: g_ascii_strdown stops at
// the first NUL byte, g_utf8_validate refuses NUL bytes, g_utf8_make_valid puts one U+FFFD per bad byte
// rather than one per bad sequence, and g_uri_unescape_string refuses a '%' not followed by two hex digits,
// which the callers here keep as it is. libcurl's curl_easy_unescape decodes the same way, but would bring
// libcurl into modules that have no other use for it (the assets).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::text {

// Only 'A' to 'Z' change. The case-insensitive parts of HTTP, URLs and cookies are ASCII, and a locale's
// own rules would change other bytes.
char ascii_lower(char c);
std::string ascii_lowercase(std::string_view s);

// `s` without the bytes of `blanks` at either end.
std::string_view trim(std::string_view s, std::string_view blanks);

// The value of one hex digit (either case), or -1.
int hex_value(char c);

// Decodes every '%' followed by two hex digits; any other '%' stays as it is. The result may hold any byte.
std::string percent_decode(std::string_view s);

// The UTF-8 sequence at the start of a non-empty `bytes`, by the well-formed sequences of the Unicode
// standard (table 3-7: no overlong forms, no surrogates, nothing above U+10FFFF; NUL is valid).
struct Utf8Sequence {
  // Valid: the sequence's length. Otherwise the length of its longest start that could still have become a
  // valid sequence (at least 1): the bytes one U+FFFD stands for.
  std::size_t length = 0;
  bool valid = false;
  bool cut_short = false;  // not valid only because `bytes` ends before the sequence does
};
Utf8Sequence utf8_sequence(std::string_view bytes);

bool is_utf8(std::string_view bytes);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarnwick::text
