// Binding a command's arguments. Every accessor answers the value, or the failure text the page is shown
// ("invalid args `key` for command `name`: ..."). A key counts as absent when the arguments are not an
// object at all. The texts are part of what the page has always been told: a change to them shows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"

namespace tarnwick::bridge {

// Whether an empty text is a usable value.
enum class Empty { allowed, refused };

class Args {
 public:
  template <typename T>
  using Bound = std::expected<T, std::string>;

  // `command` is the name the failure texts give: the full call name or the module's command, as each
  // command has always named itself. Holds `args` by reference: an Args lives no longer than its call.
  Args(const Json& args, std::string command) : args_(args), command_(std::move(command)) {}
  explicit Args(const Call& call) : Args(call.args, call.name) {}

  // "command <name> missing required key <key>", and any other reason, as the page reads them.
  std::string missing(const std::string& key) const;
  std::string invalid(const std::string& key, const std::string& reason) const;

  // The value under `key`, or nullptr when there is none.
  const Json* find(const std::string& key) const;
  // A value of any kind, null included; absent: missing.
  Bound<const Json*> required(const std::string& key) const;

  // A text; absent or of another kind: missing.
  Bound<std::string> required_text(const std::string& key, Empty empty = Empty::allowed) const;
  // A text or null (nullopt); absent or of another kind: missing.
  Bound<std::optional<std::string>> required_text_or_null(const std::string& key, Empty empty = Empty::allowed) const;
  // A text as the JSON reader takes one: absent is missing, but another kind fails with the reader's own
  // words for it ("type must be string, but is number"), as the stores, credentials and notifications have
  // always answered.
  Bound<std::string> read_text(const std::string& key) const;
  Bound<bool> required_bool(const std::string& key) const;
  // An object or null; absent or of another kind: missing.
  Bound<Json> required_object_or_null(const std::string& key) const;
  // A list; absent or of another kind: missing.
  Bound<const Json*> required_list(const std::string& key) const;
  // A list whose texts are taken; entries of another kind are left out.
  Bound<std::vector<std::string>> required_list_of_texts(const std::string& key) const;
  // A whole number from 0; absent: missing, another value: "expected a whole number from 0, got <value>".
  Bound<std::uint64_t> required_count(const std::string& key) const;

  // What is there when it is of the kind asked for: absent and another kind read alike.
  std::optional<std::string> optional_text(const std::string& key) const;
  std::optional<bool> optional_bool(const std::string& key) const;
  // A list's texts; no list at all is an empty one.
  std::vector<std::string> optional_list_of_texts(const std::string& key) const;

 private:
  const Json& args_;
  std::string command_;
};

}  // namespace tarnwick::bridge
