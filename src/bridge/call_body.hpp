// The body of one bridge call as the page frames it: four bytes giving the length of the JSON arguments
// (big-endian), the arguments, then, when the page attached any, the raw payload bytes. Plain code, apart
// from the transport, so that it can be tested and fuzzed without a window.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "bridge/bridge.hpp"

namespace tarnwick::bridge {

struct CallBody {
  Json args;                           // always an object
  std::optional<std::string> payload;  // set only when the page said it attached one
};

// Reads a call body; the failure is the text the page receives.
std::expected<CallBody, std::string> parse_call_body(const unsigned char* data, std::size_t size, bool has_payload);

}  // namespace tarnwick::bridge
