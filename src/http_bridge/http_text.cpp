#include "http_bridge/http_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "lib/text.hpp"

namespace tarnwick::http_bridge {
namespace {

// Explicit ranges keep the test independent of the locale and refuse bytes above 0x7f.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty check is needed because all_of is true for an empty range.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// Form feed is not in this set, although the base64 decoder below skips it too.
constexpr std::string_view http_whitespace = " \t\n\r";

bool http_ws(char c) { return http_whitespace.find(c) != std::string_view::npos; }

std::string_view trim_http_ws(std::string_view s) { return text::trim(s, http_whitespace); }

// Base64 as the web platform decodes it: white space ignored, padding optional.
std::optional<std::string> forgiving_base64(std::string_view in) {
  std::string data;
  for (char c : in) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') data += c;
  }
  if (data.size() % 4 == 0) {
    for (int i = 0; i < 2 && !data.empty() && data.back() == '='; ++i) data.pop_back();
  }
  if (data.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : data) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

bool quoted_string_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be refused without
    // this cast.
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

// A MIME type in its canonical form, or nothing when it does not parse.
std::optional<std::string> canonical_mime_type(std::string_view text) {
  text = trim_http_ws(text);
  size_t semi = text.find(';');
  std::string_view essence = trim_http_ws(text.substr(0, semi));
  size_t slash = essence.find('/');
  // A second slash fails here too, since a slash is not a token character.
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) {
    return std::nullopt;
  }
  std::string out = text::ascii_lowercase(essence);
  std::vector<std::string> seen;
  // On each turn semi is the semicolon before the next parameter. A malformed parameter is skipped
  // without failing the type, and the first of two equal names wins: text/html; Charset="a b";
  // charset=x gives text/html;charset="a b".
  while (semi != std::string_view::npos) {
    text = text.substr(semi + 1);
    while (!text.empty() && http_ws(text.front())) text.remove_prefix(1);
    semi = text.find_first_of(";=");
    std::string name = text::ascii_lowercase(text.substr(0, semi));
    if (semi == std::string_view::npos) break;
    // A name without a value is skipped; semi already marks the next semicolon.
    if (text[semi] == ';') continue;
    text = text.substr(semi + 1);
    std::string value;
    if (!text.empty() && text.front() == '"') {
      size_t i = 1;
      // A backslash takes the next character literally, so an escaped quote does not end the
      // value. Without a closing quote the value runs to the end of the text.
      for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
      }
      // Anything between the closing quote and the next semicolon is ignored.
      semi = text.find(';', i);
    } else {
      semi = text.find(';');
      value = std::string(trim_http_ws(text.substr(0, semi)));
      // Only an unquoted empty value is dropped; a quoted one is kept and written back as "".
      if (value.empty()) continue;
    }
    // A value with bytes a quoted string cannot hold is dropped: it would end up in a Content-Type header.
    if (!is_token(name) || !quoted_string_text(value) || std::find(seen.begin(), seen.end(), name) != seen.end()) {
      continue;
    }
    seen.push_back(name);
    out += ";" + name + "=";
    if (is_token(value)) {
      out += value;
    } else {
      out += '"';
      for (char c : value) {
        // Puts back the escapes removed while reading, so the value parses to the same text again.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

}  // namespace

// Any token passes, known method or not, and its case is left alone.
bool valid_method(std::string_view method) { return is_token(method); }

bool valid_header_name(std::string_view name) { return is_token(name); }

// Refusing CR and LF keeps a value from ending its header line and starting another. An empty
// value and bytes from 0x80 up pass.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u != 127);
  });
}

bool forbidden_request_header(std::string_view name) {
  static constexpr std::array<std::string_view, 19> names = {
      "accept-charset",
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
  };
  if (name.starts_with("proxy-") || name.starts_with("sec-")) return true;
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// The order of the tests matters: a status line may hold a colon and must not be taken for a
// field, and the empty test has to come before front(). A line matching none of them keeps the
// kind HeadLine starts with.
HeadLine parse_head_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HeadLine head;
  if (line.starts_with("HTTP/")) {
    head.kind = HeadLine::Kind::status;
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      // Reads at most three digits and stops at the first other character, so a line without a
      // reason phrase, such as "HTTP/2 204", works too.
      for (size_t i = space + 1; i < line.size() && i < space + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
        head.status = head.status * 10 + (line[i] - '0');
      }
    }
  } else if (line.empty()) {
    head.kind = HeadLine::Kind::end;
  } else if (line.front() == ' ' || line.front() == '\t') {
    head.kind = HeadLine::Kind::continuation;
    // A line of blanks alone continues the previous value with nothing.
    if (size_t start = line.find_first_not_of(" \t"); start != std::string_view::npos) {
      head.value = std::string(line.substr(start));
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    head.kind = HeadLine::Kind::field;
    // Splitting at the first colon leaves later ones in the value: "Host: a:80" gives "host" and
    // "a:80".
    head.name = text::ascii_lowercase(line.substr(0, colon));
    head.value = std::string(text::trim(line.substr(colon + 1), " \t"));
  }
  return head;
}

// Returns nothing when the text is valid, empty text included. The index in the message counts
// bytes, not characters.
std::optional<std::string> utf8_error(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const text::Utf8Sequence sequence = text::utf8_sequence(bytes.substr(i));
    if (sequence.cut_short) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    if (!sequence.valid) {
      return "invalid utf-8 sequence of " + std::to_string(sequence.length) + " bytes from index " + std::to_string(i);
    }
    i += sequence.length;
  }
  return std::nullopt;
}

// For "text/plain;base64,QQ==" the result is type text/plain and the single byte A.
std::expected<DataUrlBody, std::string> decode_data_url(std::string_view after_scheme) {
  size_t comma = after_scheme.find(',');
  if (comma == std::string_view::npos) return std::unexpected("failed to process data url");
  std::string mime(trim_http_ws(after_scheme.substr(0, comma)));
  // Decoded after the split, so an encoded comma cannot move it, and before base64, so padding
  // written as %3D%3D still counts.
  std::string body = text::percent_decode(after_scheme.substr(comma + 1));

  bool base64 = false;
  // Only the last parameter can mark base64; in "text/plain;base64;charset=x" the word is an
  // ordinary parameter and the body stays as it is.
  if (size_t semi = mime.rfind(';'); semi != std::string::npos) {
    std::string_view tail = mime;
    tail.remove_prefix(semi + 1);
    while (!tail.empty() && tail.front() == ' ') tail.remove_prefix(1);
    if (text::ascii_lowercase(tail) == "base64") {
      base64 = true;
      mime.erase(semi);
      while (!mime.empty() && http_ws(mime.back())) mime.pop_back();
    }
  }
  if (base64) {
    auto decoded = forgiving_base64(body);
    if (!decoded) return std::unexpected("failed to decode data url into bytes");
    body = std::move(*decoded);
  }
  // A type may be left out before its parameters: ";charset=utf-8" becomes
  // "text/plain;charset=utf-8".
  if (mime.starts_with(';')) mime = "text/plain" + mime;
  auto type = canonical_mime_type(mime);
  // A type that does not parse is no failure. With ";base64" alone, mime is empty by now and the
  // default applies.
  return DataUrlBody{type ? *type : "text/plain;charset=US-ASCII", std::move(body)};
}

}  // namespace tarnwick::http_bridge
