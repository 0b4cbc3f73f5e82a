/*
 * Fills 16 bytes from the kernel's random source, retrying when a signal interrupts and going on
 * after a short read, then spells them out in hex.
 */
#include "lib/random_key.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace tarnwick {

std::string random_key() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the system's random source failed");
    }
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    // High half first: 0x3f becomes "3f".
    key.push_back(hex[b >> 4]);
    key.push_back(hex[b & 15]);
  }
  return key;
}

}  // namespace tarnwick
