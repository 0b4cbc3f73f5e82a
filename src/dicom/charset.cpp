#include "dicom/charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace tarnwick::dicom {
namespace {

constexpr char esc = '\x1b';
constexpr std::string_view default_codec = "iso8859";  // the default repertoire, read as Latin-1
constexpr std::string_view replacement = "\xef\xbf\xbd";

// The defined terms of Specific Character Set and the codec each stands for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 37> defined_terms{{
    {"", default_codec},
    {"ISO_IR 6", default_codec},
    {"ISO_IR 13", "shift_jis"},
    {"ISO_IR 100", "latin_1"},
    {"ISO_IR 101", "iso8859_2"},
    {"ISO_IR 109", "iso8859_3"},
    {"ISO_IR 110", "iso8859_4"},
    {"ISO_IR 126", "iso_ir_126"},
    {"ISO_IR 127", "iso_ir_127"},
    {"ISO_IR 138", "iso_ir_138"},
    {"ISO_IR 144", "iso_ir_144"},
    {"ISO_IR 148", "iso_ir_148"},
    {"ISO_IR 166", "iso_ir_166"},
    {"ISO 2022 IR 6", default_codec},
    {"ISO 2022 IR 13", "shift_jis"},
    {"ISO 2022 IR 87", "iso2022_jp"},
    {"ISO 2022 IR 100", "latin_1"},
    {"ISO 2022 IR 101", "iso8859_2"},
    {"ISO 2022 IR 109", "iso8859_3"},
    {"ISO 2022 IR 110", "iso8859_4"},
    {"ISO 2022 IR 126", "iso_ir_126"},
    {"ISO 2022 IR 127", "iso_ir_127"},
    {"ISO 2022 IR 138", "iso_ir_138"},
    {"ISO 2022 IR 144", "iso_ir_144"},
    {"ISO 2022 IR 148", "iso_ir_148"},
    {"ISO 2022 IR 149", "euc_kr"},
    {"ISO 2022 IR 159", "iso2022_jp_2"},
    {"ISO 2022 IR 166", "iso_ir_166"},
    {"ISO 2022 IR 58", "iso_ir_58"},
    {"ISO_IR 192", "UTF8"},
    {"GB18030", "GB18030"},
    {"ISO 2022 GBK", "GBK"},
    {"ISO 2022 58", "GB2312"},
    {"GBK", "GBK"},
    // Not defined terms, but what some writers put there; read as the codec they name.
    {"UTF-8", "UTF8"},
    {"utf-8", "UTF8"},
    {"latin1", "latin_1"},
}};

// Character sets that allow no code extensions: as the first value they are the only one, later they are left out.
constexpr std::array<std::string_view, 3> stand_alone{"ISO_IR 192", "GBK", "GB18030"};

// Escape sequences and the codec each switches to.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> escapes{{
    {"\x1b(B", default_codec},
    {"\x1b-A", "latin_1"},
    {"\x1b)I", "shift_jis"},
    {"\x1b(J", "shift_jis"},
    {"\x1b$B", "iso2022_jp"},
    {"\x1b-B", "iso8859_2"},
    {"\x1b-C", "iso8859_3"},
    {"\x1b-D", "iso8859_4"},
    {"\x1b-F", "iso_ir_126"},
    {"\x1b-G", "iso_ir_127"},
    {"\x1b-H", "iso_ir_138"},
    {"\x1b-L", "iso_ir_144"},
    {"\x1b-M", "iso_ir_148"},
    {"\x1b-T", "iso_ir_166"},
    {"\x1b$)C", "euc_kr"},
    {"\x1b$(D", "iso2022_jp_2"},
    {"\x1b$)A", "iso_ir_58"},
}};

// Codecs that read their own escape sequences: a fragment in one is decoded whole, escape included.
bool reads_own_escapes(std::string_view codec) {
  return codec == "iso2022_jp" || codec == "iso2022_jp_2" || codec == "iso_ir_58";
}

// The name glibc's iconv knows a codec by; empty for those decoded here.
std::string_view iconv_name(std::string_view codec) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> names{{
      {"iso8859", "ISO-8859-1"},
      {"latin_1", "ISO-8859-1"},
      {"iso8859_2", "ISO-8859-2"},
      {"iso8859_3", "ISO-8859-3"},
      {"iso8859_4", "ISO-8859-4"},
      {"iso_ir_126", "ISO-8859-7"},
      {"iso_ir_127", "ISO-8859-6"},
      {"iso_ir_138", "ISO-8859-8"},
      {"iso_ir_144", "ISO-8859-5"},
      {"iso_ir_148", "ISO-8859-9"},
      {"iso_ir_166", "TIS-620"},
      {"iso2022_jp", "ISO-2022-JP"},
      {"iso2022_jp_2", "ISO-2022-JP-2"},
      {"euc_kr", "EUC-KR"},
      {"iso_ir_58", "GB2312"},
      {"UTF8", "UTF-8"},
      {"GB18030", "GB18030"},
      {"GBK", "GBK"},
      {"GB2312", "GB2312"},
      {"shift_jis", ""},
  }};
  for (const auto& [name, iconv] : names) {
    if (name == codec) return iconv;
  }
  return "ISO-8859-1";
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// iconv_open's failure is (iconv_t)-1.
bool usable(iconv_t cd) { return reinterpret_cast<std::intptr_t>(cd) != -1; }

// One converter per codec and thread, opened on first use (opening one loads a module of the C library) and
// closed when the thread ends.
class Converters {
 public:
  Converters() = default;
  Converters(const Converters&) = delete;
  Converters& operator=(const Converters&) = delete;
  ~Converters() {
    for (const auto& [name, cd] : open_) {
      if (usable(cd)) ::iconv_close(cd);
    }
  }
  iconv_t get(std::string_view name) {
    if (auto found = open_.find(name); found != open_.end()) return found->second;
    iconv_t cd = ::iconv_open("UTF-8", std::string(name).c_str());
    open_.emplace(std::string(name), cd);
    return cd;
  }

 private:
  std::map<std::string, iconv_t, std::less<>> open_;
};

iconv_t converter(std::string_view name) {
  thread_local Converters converters;
  return converters.get(name);
}

struct Converted {
  std::string text;
  bool clean = true;  // every byte decoded
};

// Decodes through iconv; a byte that does not decode becomes U+FFFD and the conversion goes on after it.
Converted through_iconv(std::string_view bytes, std::string_view name) {
  Converted out;
  iconv_t cd = converter(name);
  if (!usable(cd)) cd = converter("ISO-8859-1");
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string input(bytes);
  char* in = input.data();
  std::size_t in_left = input.size();
  std::array<char, 1024> buffer{};
  while (in_left > 0) {
    char* put = buffer.data();
    std::size_t room = buffer.size();
    const std::size_t result = ::iconv(cd, &in, &in_left, &put, &room);
    out.text.append(buffer.data(), put);
    if (result != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ, or EINVAL: a sequence cut off at the end.
    out.clean = false;
    out.text += replacement;
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* put = buffer.data();
  std::size_t room = buffer.size();
  ::iconv(cd, nullptr, nullptr, &put, &room);
  out.text.append(buffer.data(), put);
  return out;
}

// Shift JIS as Python reads it: the bytes below 0x80 are ASCII (no yen sign, no overline), 0xA1-0xDF half-width
// katakana, and two-byte JIS X 0208 characters, which iconv reads the same way.
Converted shift_jis(std::string_view bytes) {
  Converted out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.text += static_cast<char>(b);
    } else if (b >= 0xA1 && b <= 0xDF) {
      append_utf8(out.text, 0xFF61 + (b - 0xA1));
    } else if (((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) && i + 1 < bytes.size()) {
      const auto pair = through_iconv(bytes.substr(i, 2), "SHIFT_JIS");
      if (pair.clean) {
        out.text += pair.text;
        ++i;
      } else {
        out.clean = false;
        out.text += replacement;
      }
    } else {
      out.clean = false;
      out.text += replacement;
    }
  }
  return out;
}

Converted convert(std::string_view bytes, std::string_view codec) {
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != esc; }))
    return {std::string(bytes), true};
  if (codec == "shift_jis") return shift_jis(bytes);
  return through_iconv(bytes, iconv_name(codec));
}

// The codec of a term that is not a defined one: the common misspellings ("ISO-IR 144", "ISO IR 100",
// "ISO-2022-IR 87"...) read as the term meant; anything else is the default repertoire.
std::string_view corrected(std::string_view term) {
  std::string patched;
  if (term.size() >= 6 && term.starts_with("ISO") && term[3] != '_' && term.substr(4, 2) == "IR") {
    patched = "ISO_IR" + std::string(term.substr(6));
  } else if (term.size() >= 12 && term.starts_with("ISO") && term.substr(4, 4) == "2022" && term.substr(9, 2) == "IR" &&
             !term.starts_with("ISO 2022 IR ")) {
    patched = "ISO 2022 IR " + std::string(term.substr(12));
  } else {
    return default_codec;
  }
  for (const auto& [name, codec] : defined_terms) {
    if (name == patched) return codec;
  }
  return default_codec;
}

}  // namespace

CharacterSets::CharacterSets(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.remove_suffix(1);
  std::vector<std::string_view> terms;
  for (std::size_t start = 0;;) {
    const auto slash = value.find('\\', start);
    terms.push_back(value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const std::string_view term = terms[i];
    const bool alone = std::find(stand_alone.begin(), stand_alone.end(), term) != stand_alone.end();
    if (i > 0 && alone) continue;
    auto known =
        std::find_if(defined_terms.begin(), defined_terms.end(), [&](const auto& t) { return t.first == term; });
    codecs_.emplace_back(known != defined_terms.end() ? known->second : corrected(term));
    if (i == 0 && alone) break;
  }
}

std::string CharacterSets::decode(std::string_view value, std::string_view delimiters) const {
  const std::string_view first = codecs_.front();
  if (value.find(esc) == std::string_view::npos) return convert(value, first).text;
  std::string out;
  std::size_t at = 0;
  while (at < value.size()) {
    const std::size_t next = value.find(esc, at + 1);
    const std::string_view fragment =
        value.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    at = next == std::string_view::npos ? value.size() : next;
    if (fragment.front() != esc) {
      out += convert(fragment, first).text;
      continue;
    }
    const std::size_t length = fragment.starts_with("\x1b$(") || fragment.starts_with("\x1b$)") ? 4 : 3;
    std::string_view codec;
    for (const auto& [sequence, target] : escapes) {
      if (fragment.substr(0, length) == sequence) codec = target;
    }
    const bool declared =
        !codec.empty() && (codec == default_codec || std::find(codecs_.begin(), codecs_.end(), codec) != codecs_.end());
    if (!declared) {
      out += convert(fragment, first).text;
      continue;
    }
    Converted piece;
    if (reads_own_escapes(codec)) {
      piece = convert(fragment, codec);
    } else {
      const std::string_view rest = fragment.substr(std::min(length, fragment.size()));
      const std::size_t delimiter = rest.find_first_of(delimiters);
      piece = convert(rest.substr(0, delimiter), codec);
      if (delimiter != std::string_view::npos) {
        const Converted tail = convert(rest.substr(delimiter), first);
        piece.text += tail.text;
        piece.clean = piece.clean && tail.clean;
      }
    }
    // A fragment that does not decode in the set it names is read, replaced where it must be, in the first set.
    out += piece.clean ? piece.text : convert(fragment, first).text;
  }
  return out;
}

std::vector<std::string> CharacterSets::person_name_groups(std::string_view value) const {
  std::vector<std::string> groups;
  for (std::size_t start = 0;;) {
    const auto equals = value.find('=', start);
    groups.push_back(
        decode(value.substr(start, equals == std::string_view::npos ? std::string_view::npos : equals - start), "^"));
    if (equals == std::string_view::npos) break;
    start = equals + 1;
  }
  while (!groups.empty() && groups.back().empty()) groups.pop_back();
  return groups;
}

std::string CharacterSets::text(std::string_view value) const {
  std::string decoded = decode(value, "\r\n\t\f");
  while (!decoded.empty() && (decoded.back() == ' ' || decoded.back() == '\0')) decoded.pop_back();
  return decoded;
}

}  // namespace tarnwick::dicom
