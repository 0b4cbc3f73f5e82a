#include "http_bridge/url_pattern.hpp"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/text.hpp"

namespace tarnwick::http_bridge {
namespace {

enum Component { protocol, username, password, hostname, port, pathname, search, hash, component_count };

enum class TokenType { open, close, regexp, name, character, escaped, modifier, asterisk, end, invalid };

struct Token {
  TokenType type;
  size_t index;  // where the token starts in the input
  std::string value;
};

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// Lenient tokenizer: malformed syntax becomes an "invalid" token that counts as a plain character.
std::vector<Token> tokenize(std::string_view in) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '*') {
      tokens.push_back({TokenType::asterisk, i, "*"});
      ++i;
    } else if (c == '+' || c == '?') {
      tokens.push_back({TokenType::modifier, i, std::string(1, c)});
      ++i;
    } else if (c == '\\') {
      if (i + 1 == in.size()) {
        tokens.push_back({TokenType::invalid, i, "\\"});
        ++i;
      } else {
        tokens.push_back({TokenType::escaped, i, std::string(1, in[i + 1])});
        i += 2;
      }
    } else if (c == '{') {
      tokens.push_back({TokenType::open, i, "{"});
      ++i;
    } else if (c == '}') {
      tokens.push_back({TokenType::close, i, "}"});
      ++i;
    } else if (c == ':') {
      size_t j = i + 1;
      if (j < in.size() && name_start(in[j])) {
        while (j < in.size() && name_char(in[j])) ++j;
        tokens.push_back({TokenType::name, i, std::string(in.substr(i + 1, j - i - 1))});
        i = j;
      } else {
        tokens.push_back({TokenType::invalid, i, ":"});
        ++i;
      }
    } else if (c == '(') {
      int depth = 1;
      size_t j = i + 1;
      bool bad = j < in.size() && in[j] == '?';
      while (!bad && j < in.size()) {
        char d = in[j];
        if (static_cast<unsigned char>(d) >= 0x80) {
          bad = true;
        } else if (d == '\\') {
          j += 2;
          continue;
        } else if (d == ')') {
          if (--depth == 0) break;
        } else if (d == '(') {
          ++depth;
          if (j + 1 >= in.size() || in[j + 1] != '?') bad = true;
        }
        ++j;
      }
      if (bad || depth != 0 || j == i + 1) {
        tokens.push_back({TokenType::invalid, i, "("});
        ++i;
      } else {
        tokens.push_back({TokenType::regexp, i, std::string(in.substr(i + 1, j - i - 1))});
        i = j + 1;
      }
    } else {
      tokens.push_back({TokenType::character, i, std::string(1, c)});
      ++i;
    }
  }
  tokens.push_back({TokenType::end, in.size(), ""});
  return tokens;
}

// Splits a constructor string into its component strings, after the URL Pattern standard's state machine.
class ConstructorParser {
 public:
  explicit ConstructorParser(std::string_view input) : input_(input), tokens_(tokenize(input)) {}

  std::expected<std::array<std::optional<std::string>, component_count>, std::string> run() {
    enum State { init = component_count, authority, done };
    int state = init;
    size_t index = 0, start = 0;
    int group_depth = 0, ipv6_depth = 0;
    bool special = false;

    auto change = [&](int next, size_t skip) {
      if (state != init && state != authority && state != done) {
        result_[state] = component_text(start, index);
      }
      if (state != init && next != done) {
        if ((state == protocol || state == authority || state == username || state == password) &&
            (next == port || next == pathname || next == search || next == hash) && !result_[hostname]) {
          result_[hostname] = "";
        }
        if ((state <= port || state == authority) && (next == search || next == hash) && !result_[pathname]) {
          result_[pathname] = special ? "/" : "";
        }
        if ((state <= pathname || state == authority) && next == hash && !result_[search]) result_[search] = "";
      }
      state = next;
      index += skip;
      start = index;
    };

    while (index < tokens_.size()) {
      size_t increment = 1;
      auto rewind_to = [&](int next) {
        index = start;
        increment = 0;
        state = next;
      };
      const Token& token = tokens_[index];
      if (token.type == TokenType::end) {
        if (state == init) {
          index = start;
          if (is_char(index, '#')) {
            change(hash, 1);
          } else if (is_search_prefix(index)) {
            change(search, 1);
            result_[hash] = "";
          } else {
            change(pathname, 0);
            result_[search] = "";
            result_[hash] = "";
          }
          continue;
        }
        if (state == authority) {
          rewind_to(hostname);
          index += increment;
          continue;
        }
        change(done, 0);
        break;
      }
      if (token.type == TokenType::open) {
        ++group_depth;
        ++index;
        continue;
      }
      if (group_depth > 0) {
        if (token.type == TokenType::close) {
          --group_depth;
        } else {
          ++index;
          continue;
        }
      }
      switch (state) {
        case init:
          if (is_char(index, ':')) rewind_to(protocol);
          break;
        case protocol:
          if (is_char(index, ':')) {
            std::string proto = component_text(start, index);
            special = proto == "http" || proto == "https" || proto == "ws" || proto == "wss" || proto == "ftp" ||
                      proto == "file" || proto == "*";
            int next = pathname;
            size_t skip = 1;
            if (is_char(index + 1, '/') && is_char(index + 2, '/')) {
              next = authority;
              skip = 3;
            } else if (special) {
              next = authority;
            }
            change(next, skip);
            increment = 0;
          }
          break;
        case authority:
          if (is_char(index, '@'))
            rewind_to(username);
          else if (is_char(index, '/') || is_search_prefix(index) || is_char(index, '#'))
            rewind_to(hostname);
          break;
        case username:
          if (is_char(index, ':'))
            change(password, 1), increment = 0;
          else if (is_char(index, '@'))
            change(hostname, 1), increment = 0;
          break;
        case password:
          if (is_char(index, '@')) change(hostname, 1), increment = 0;
          break;
        case hostname:
          if (is_char(index, '['))
            ++ipv6_depth;
          else if (is_char(index, ']'))
            --ipv6_depth;
          else if (is_char(index, ':') && ipv6_depth == 0)
            change(port, 1), increment = 0;
          else if (is_char(index, '/'))
            change(pathname, 0), increment = 0;
          else if (is_search_prefix(index))
            change(search, 1), increment = 0;
          else if (is_char(index, '#'))
            change(hash, 1), increment = 0;
          break;
        case port:
          if (is_char(index, '/'))
            change(pathname, 0), increment = 0;
          else if (is_search_prefix(index))
            change(search, 1), increment = 0;
          else if (is_char(index, '#'))
            change(hash, 1), increment = 0;
          break;
        case pathname:
          if (is_search_prefix(index))
            change(search, 1), increment = 0;
          else if (is_char(index, '#'))
            change(hash, 1), increment = 0;
          break;
        case search:
          if (is_char(index, '#')) change(hash, 1), increment = 0;
          break;
        default:
          break;
      }
      index += increment;
    }
    if (!result_[protocol]) return std::unexpected("a URL pattern needs a scheme");
    return result_;
  }

 private:
  std::string component_text(size_t from, size_t to) const {
    size_t a = tokens_[from].index, b = tokens_[to].index;
    return std::string(input_.substr(a, b - a));
  }

  bool is_char(size_t i, char c) const {
    if (i >= tokens_.size()) return false;
    const Token& t = tokens_[i];
    return (t.type == TokenType::character || t.type == TokenType::escaped || t.type == TokenType::invalid) &&
           t.value.size() == 1 && t.value[0] == c;
  }

  // "?" starts the query unless it modifies the group or wildcard right before it.
  bool is_search_prefix(size_t i) const {
    if (is_char(i, '?')) return true;
    if (tokens_[i].value != "?") return false;
    if (i == 0) return true;
    TokenType before = tokens_[i - 1].type;
    return before != TokenType::name && before != TokenType::regexp && before != TokenType::close &&
           before != TokenType::asterisk;
  }

  std::string_view input_;
  std::vector<Token> tokens_;
  std::array<std::optional<std::string>, component_count> result_;
};

std::string regex_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".+*?^$()[]{}|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// One component's pattern string compiled to an anchored regular expression.
std::expected<std::string, std::string> component_regex(std::string_view pattern, Component which) {
  const std::string prefix_char = which == pathname ? "/" : "";
  const std::string delimiter = which == pathname ? "/" : which == hostname ? "." : "";
  const std::string segment = delimiter.empty() ? ".+?" : "[^" + regex_escape(delimiter) + "]+?";
  const bool fold = which == protocol || which == hostname;
  auto literal = [&](const std::string& s) { return regex_escape(fold ? text::ascii_lowercase(s) : s); };

  std::vector<Token> tokens = tokenize(pattern);
  std::string out = "^";
  std::string pending;
  size_t i = 0;

  auto take = [&](TokenType type) -> const Token* {
    if (i < tokens.size() && tokens[i].type == type) return &tokens[i++];
    return nullptr;
  };
  auto take_text = [&] {
    std::string text;
    for (;;) {
      const Token* t = take(TokenType::character);
      if (!t) t = take(TokenType::escaped);
      if (!t) t = take(TokenType::invalid);
      if (!t) return text;
      text += t->value;
    }
  };
  auto flush = [&] {
    out += literal(pending);
    pending.clear();
  };
  auto modifier_of = [&]() -> std::string {
    if (const Token* m = take(TokenType::modifier)) return m->value;
    if (const Token* m = take(TokenType::asterisk)) return m->value;
    return "";
  };
  auto add_part = [&](std::string prefix, const Token* name, const Token* group, std::string suffix,
                      const std::string& modifier) {
    if (!name && !group && modifier.empty()) {
      pending += prefix;
      return;
    }
    flush();
    if (!name && !group) {
      if (prefix.empty()) return;
      out += "(?:" + literal(prefix) + ")" + modifier;
      return;
    }
    std::string value = !group ? segment : group->type == TokenType::asterisk ? ".*" : group->value;
    if (prefix.empty() && suffix.empty()) {
      if (modifier.empty() || modifier == "?")
        out += "(" + value + ")" + modifier;
      else
        out += "((?:" + value + ")" + modifier + ")";
      return;
    }
    if (modifier.empty() || modifier == "?") {
      out += "(?:" + literal(prefix) + "(" + value + ")" + literal(suffix) + ")" + modifier;
      return;
    }
    out += "(?:" + literal(prefix) + "((?:" + value + ")(?:" + literal(suffix) + literal(prefix) + "(?:" + value +
           "))*)" + literal(suffix) + ")";
    if (modifier == "*") out += "?";
  };

  while (i < tokens.size()) {
    const Token* ch = take(TokenType::character);
    const Token* name = take(TokenType::name);
    const Token* group = take(TokenType::regexp);
    if (!name && !group) group = take(TokenType::asterisk);
    if (name || group) {
      std::string prefix = ch ? ch->value : "";
      if (!prefix.empty() && prefix != prefix_char) {
        pending += prefix;
        prefix.clear();
      }
      flush();
      add_part(prefix, name, group, "", modifier_of());
      continue;
    }
    const Token* fixed = ch ? ch : take(TokenType::escaped);
    if (!fixed) fixed = take(TokenType::invalid);
    if (fixed) {
      pending += fixed->value;
      continue;
    }
    if (take(TokenType::open)) {
      std::string prefix = take_text();
      const Token* inner_name = take(TokenType::name);
      const Token* inner_group = take(TokenType::regexp);
      if (!inner_name && !inner_group) inner_group = take(TokenType::asterisk);
      std::string suffix = take_text();
      if (!take(TokenType::close)) return std::unexpected("unbalanced group in URL pattern");
      add_part(prefix, inner_name, inner_group, suffix, modifier_of());
      continue;
    }
    flush();
    if (!take(TokenType::end)) return std::unexpected("unexpected token in URL pattern");
  }
  return out + "$";
}

bool default_port(const std::string& scheme, const std::string& port) {
  return (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
}

}  // namespace

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view text) {
  auto parsed = ConstructorParser(text).run();
  if (!parsed) return std::unexpected(parsed.error());
  auto& found = *parsed;

  int last_given = -1;
  for (int c = 0; c < component_count; ++c) {
    if (found[c]) last_given = c;
  }
  UrlPattern pattern;
  for (int c = 0; c < component_count; ++c) {
    if (found[c])
      pattern.sources_[c] = *found[c];
    else
      pattern.sources_[c] = c < last_given ? "" : "*";
  }
  auto& s = pattern.sources_;
  s[protocol] = text::ascii_lowercase(s[protocol]);
  if (default_port(s[protocol], s[port])) s[port] = "";
  if (s[search].empty()) s[search] = "*";
  if (s[hash].empty()) s[hash] = "*";
  if (s[pathname].empty() || s[pathname] == "/") s[pathname] = "*";

  // Bytes, not UTF-8: URL components arrive percent-encoded, and a stray byte must not stop a match.
  RE2::Options options(RE2::Latin1);
  options.set_log_errors(false);
  for (int c = 0; c < component_count; ++c) {
    auto re = component_regex(s[c], static_cast<Component>(c));
    if (!re) return std::unexpected(re.error());
    auto compiled = std::make_shared<const RE2>(*re, options);
    if (!compiled->ok()) return std::unexpected("invalid regular expression in URL pattern: " + s[c]);
    pattern.compiled_[c] = std::move(compiled);
  }
  return pattern;
}

bool UrlPattern::matches(const Url& url) const {
  const std::array<std::string, component_count> values = {
      url.scheme,
      url.username,
      url.password,
      url.host,
      url.port ? std::to_string(*url.port) : std::string(),
      url.special() ? url.path : url.opaque,
      url.query.value_or(""),
      url.fragment.value_or(""),
  };
  for (int c = 0; c < component_count; ++c) {
    if (!RE2::FullMatch(values[c], *compiled_[c])) return false;
  }
  return true;
}

namespace {
// The scope's few patterns are parsed once per process; regex compilation is the costly part.
const std::expected<UrlPattern, std::string>& cached_pattern(const std::string& text) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<std::expected<UrlPattern, std::string>>> cache;
  std::lock_guard guard(lock);
  auto& slot = cache[text];
  if (!slot) slot = std::make_unique<std::expected<UrlPattern, std::string>>(UrlPattern::parse(text));
  return *slot;
}
}  // namespace

bool scope_allows(const bridge::Scope& scope, const Url& url) {
  for (const auto& text : scope.deny) {
    const auto& pattern = cached_pattern(text);
    if (!pattern || pattern->matches(url)) return false;
  }
  for (const auto& text : scope.allow) {
    const auto& pattern = cached_pattern(text);
    if (pattern && pattern->matches(url)) return true;
  }
  return false;
}

}  // namespace tarnwick::http_bridge
