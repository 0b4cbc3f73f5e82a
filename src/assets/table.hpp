#pragma once
#include <cstddef>
#include <span>

namespace tarnwick::assets {

// One embedded file: its request path and its Brotli-compressed bytes.
struct Entry {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};

// The generated table of the interface's files.
std::span<const Entry> table();

}  // namespace tarnwick::assets
