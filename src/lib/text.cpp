#include "lib/text.hpp"

namespace tarnwick::text {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  const std::size_t first = s.find_first_not_of(blanks);
  // Empty, or nothing but blanks: substr would throw on npos.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    int high, low;
    // The bound keeps both digits inside `s`, so a "%4" at the end stays as it is. "%41" gives 4 *
    // 16 + 1 = 65, an 'A'.
    if (s[i] == '%' && i + 2 < s.size() && (high = hex_value(s[i + 1])) >= 0 && (low = hex_value(s[i + 2])) >= 0) {
      out += static_cast<char>(high * 16 + low);
      // Decoded output is not read again: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Utf8Sequence utf8_sequence(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {1, true, false};
  std::size_t width;
  // The second byte's range; every later byte is 0x80 to 0xBF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) low = 0xA0;   // shorter forms are overlong
    if (lead == 0xED) high = 0x9F;  // beyond are the surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) low = 0x90;   // shorter forms are overlong
    if (lead == 0xF4) high = 0x8F;  // beyond is past U+10FFFF
  } else {
    // 0x80 to 0xC1 and 0xF5 to 0xFF start no sequence.
    return {1, false, false};
  }
  for (std::size_t i = 1; i < width; ++i) {
    // E2 82 with nothing after it gives length 2, cut short. E2 82 41 also gives length 2, but as
    // plainly invalid, and 41 is left to start the next sequence.
    if (i >= bytes.size()) return {i, false, true};
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return {i, false, false};
  }
  return {width, true, false};
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence sequence = utf8_sequence(bytes.substr(i));
    if (!sequence.valid) return false;
    i += sequence.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence sequence = utf8_sequence(bytes.substr(i));
    if (sequence.valid)
      out += bytes.substr(i, sequence.length);
    else
      out += replacement;
    i += sequence.length;
  }
  return out;
}

}  // namespace tarnwick::text
