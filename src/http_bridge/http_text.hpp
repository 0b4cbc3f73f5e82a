// The textual rules of HTTP messages the bridge enforces itself: methods, header names and values, reason
// phrases, response head lines, UTF-8 in response headers, and data: URLs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::http_bridge {

// A method is a token ("GET", "PATCH", "PROPFIND").
bool valid_method(std::string_view method);
// A header name is a token; the bridge sends it in lower case.
bool valid_header_name(std::string_view name);
// A header value may hold tab and any byte from 32 upward except 127.
bool valid_header_value(std::string_view value);
// Names the page may not set; the host decides about these itself.
bool forbidden_request_header(std::string_view lower_name);

// The standard reason phrase of a status code, empty for a code without one.
std::string_view reason_phrase(int status);

// Why `bytes` is not UTF-8, in the words of the usual decoder ("invalid utf-8 sequence of 1 bytes from
// index 3"), or nothing when it is.
std::optional<std::string> utf8_error(std::string_view bytes);

// One line of a response head, as the HTTP client hands it over (with or without its line ending).
struct HeadLine {
  enum class Kind { status, end, continuation, field, other };
  Kind kind = Kind::other;
  int status = 0;     // status: the code, 0 when the line has none
  std::string name;   // field: in lower case
  std::string value;  // field: without surrounding blanks; continuation: the text after its leading blanks
};
HeadLine parse_head_line(std::string_view line);

struct DataUrlBody {
  std::string content_type;
  std::string bytes;
};

// Decodes the part of a data: URL after "data:" (its fragment already removed).
std::expected<DataUrlBody, std::string> decode_data_url(std::string_view after_scheme);

}  // namespace tarnwick::http_bridge
