#include "bridge/args.hpp"

namespace tarnwick::bridge {

namespace {

std::vector<std::string> texts_in(const Json& list) {
  std::vector<std::string> texts;
  for (const Json& entry : list) {
    if (entry.is_string()) texts.push_back(entry.get<std::string>());
  }
  return texts;
}

}  // namespace

std::string Args::missing(const std::string& key) const {
  return invalid_args_text(key, command_, "command " + command_ + " missing required key " + key);
}

std::string Args::invalid(const std::string& key, const std::string& reason) const {
  return invalid_args_text(key, command_, reason);
}

const Json* Args::find(const std::string& key) const {
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Args::Bound<const Json*> Args::required(const std::string& key) const {
  const Json* value = find(key);
  if (!value) return std::unexpected(missing(key));
  return value;
}

Args::Bound<std::string> Args::required_text(const std::string& key, Empty empty) const {
  const Json* value = find(key);
  if (!value || !value->is_string()) return std::unexpected(missing(key));
  auto text = value->get<std::string>();
  if (empty == Empty::refused && text.empty()) return std::unexpected(missing(key));
  return text;
}

Args::Bound<std::optional<std::string>> Args::required_text_or_null(const std::string& key, Empty empty) const {
  const Json* value = find(key);
  if (value && value->is_null()) return std::nullopt;
  auto text = required_text(key, empty);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

Args::Bound<std::string> Args::read_text(const std::string& key) const {
  const Json* value = find(key);
  if (!value) return std::unexpected(missing(key));
  try {
    return value->get<std::string>();
  } catch (const Json::exception& e) {
    return std::unexpected(invalid(key, e.what()));
  }
}

Args::Bound<bool> Args::required_bool(const std::string& key) const {
  const Json* value = find(key);
  if (!value || !value->is_boolean()) return std::unexpected(missing(key));
  return value->get<bool>();
}

Args::Bound<Json> Args::required_object_or_null(const std::string& key) const {
  const Json* value = find(key);
  if (!value || !(value->is_null() || value->is_object())) return std::unexpected(missing(key));
  return *value;
}

Args::Bound<const Json*> Args::required_list(const std::string& key) const {
  const Json* value = find(key);
  if (!value || !value->is_array()) return std::unexpected(missing(key));
  return value;
}

Args::Bound<std::vector<std::string>> Args::required_list_of_texts(const std::string& key) const {
  auto list = required_list(key);
  if (!list) return std::unexpected(std::move(list.error()));
  return texts_in(**list);
}

Args::Bound<std::uint64_t> Args::required_count(const std::string& key) const {
  const Json* value = find(key);
  if (!value) return std::unexpected(missing(key));
  // is_number_integer covers both of the reader's integer kinds; a negative one is refused here.
  if (!value->is_number_integer() || (!value->is_number_unsigned() && value->get<std::int64_t>() < 0)) {
    return std::unexpected(invalid(key, "expected a whole number from 0, got " + value->dump()));
  }
  return value->get<std::uint64_t>();
}

std::optional<std::string> Args::optional_text(const std::string& key) const {
  const Json* value = find(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> Args::optional_bool(const std::string& key) const {
  const Json* value = find(key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::vector<std::string> Args::optional_list_of_texts(const std::string& key) const {
  const Json* value = find(key);
  if (!value || !value->is_array()) return {};
  return texts_in(*value);
}

}  // namespace tarnwick::bridge
