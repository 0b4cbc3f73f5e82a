/*
 * Splits a framed call body into JSON arguments and an optional payload, turning each malformed
 * case into a failure text.
 */
#include "bridge/call_body.hpp"

#include <stdexcept>

namespace tarnwick::bridge {

std::expected<CallBody, std::string> parse_call_body(const unsigned char* data, std::size_t size, bool has_payload) {
  if (!data || size < 4) return std::unexpected("invalid command call: the body is missing");
  // Bytes 00 00 01 02 give 256 + 2 = 258. Widening to size_t before the shift keeps a high first
  // byte out of the sign bit of an int.
  const std::size_t json_length =
      (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) | (std::size_t{data[2]} << 8) | data[3];
  // Subtracting from `size`, which is at least 4 here, cannot wrap, whereas adding 4 to the length
  // could on a 32-bit size_t.
  if (json_length > size - 4) return std::unexpected("invalid command call: the body is truncated");
  CallBody body;
  try {
    // The reader and every later copy recurse per level: a page must not be able to exhaust the stack.
    constexpr int max_depth = 512;
    auto depth_guard = [](int depth, Json::parse_event_t, Json&) {
      if (depth > max_depth) throw std::invalid_argument("arguments nested too deeply");
      return true;
    };
    body.args = Json::parse(data + 4, data + 4 + json_length, depth_guard);
  } catch (const std::invalid_argument& e) {
    return std::unexpected(std::string("invalid command arguments: ") + e.what());
  } catch (const Json::exception& e) {
    return std::unexpected(std::string("invalid command arguments: ") + e.what());
  }
  if (!body.args.is_object()) return std::unexpected("invalid command arguments: expected a JSON object");
  // An announced payload of zero bytes is still set, as an empty string.
  if (has_payload) body.payload.emplace(reinterpret_cast<const char*>(data + 4 + json_length), size - 4 - json_length);
  return body;
}

}  // namespace tarnwick::bridge
