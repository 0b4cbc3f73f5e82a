// The textual rules of HTTP messages: response head lines, tokens and header values, reason phrases,
// UTF-8 checks of response headers, and data: URLs. The whole input is each of them in turn.
#include "assets/assets.hpp"
#include "fuzz_support.hpp"
#include "http_bridge/http_text.hpp"

using namespace tarnwick;
using namespace tarnwick::http_bridge;

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);

  const HeadLine head = parse_head_line(input);
  switch (head.kind) {
    case HeadLine::Kind::status:
      FUZZ_CHECK(head.status >= 0 && head.status <= 999);
      (void)reason_phrase(head.status);
      break;
    case HeadLine::Kind::field:
      for (char c : head.name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
      FUZZ_CHECK(head.value.empty() || (!blank(head.value.front()) && !blank(head.value.back())));
      break;
    case HeadLine::Kind::continuation:
      FUZZ_CHECK(head.value.empty() || !blank(head.value.front()));
      break;
    default:
      break;
  }

  // A header value the bridge lets through can never split the request it goes into.
  if (valid_header_value(input)) FUZZ_CHECK(input.find_first_of("\r\n") == std::string_view::npos);
  if (valid_method(input) || valid_header_name(input)) {
    FUZZ_CHECK(input.find_first_of(" \t\r\n:") == std::string_view::npos);
  }

  // The assets' lossy decoder and this checker must agree on what is UTF-8.
  if (input.find('%') == std::string_view::npos) {
    const std::string text(input);
    FUZZ_CHECK(utf8_error(text).has_value() == (assets::percent_decode_lossy(text) != text));
  }

  if (auto decoded = decode_data_url(input)) {
    const std::string& type = decoded->content_type;
    FUZZ_CHECK(!type.empty());
    FUZZ_CHECK(valid_header_value(type));
    // The canonical type reads back as itself.
    if (type.find(',') == std::string::npos) {
      auto again = decode_data_url(type + ",");
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(again->content_type == type);
    }
  }
  return 0;
}
