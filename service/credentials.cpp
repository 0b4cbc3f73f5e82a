#include "credentials.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace demo::credentials {
namespace {

// OWASP's current work factor for PBKDF2-HMAC-SHA512; the SHA-512 variant reaches the same strength
// in about a third of the time of SHA-256, which keeps a sign-in quick on a small machine.
constexpr int iterations = 210'000;
constexpr std::size_t salt_bytes = 16;
// verify_password turns down a stored hash of any other length, so changing this value makes
// existing hashes fail. The salt length and round count are read from the stored text and can
// change freely.
constexpr std::size_t hash_bytes = 64;

std::vector<unsigned char> random_bytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  return bytes;
}

std::vector<unsigned char> pbkdf2(std::string_view password, const std::vector<unsigned char>& salt, int rounds) {
  std::vector<unsigned char> out(hash_bytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        rounds, EVP_sha512(), static_cast<int>(out.size()), out.data()) != 1) {
    throw std::runtime_error("password hashing failed");
  }
  return out;
}

std::string base64(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::vector<unsigned char> unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return {};
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
  out.resize(size);
  return out;
}

}  // namespace

std::string hash_password(std::string_view password) {
  const auto salt = random_bytes(salt_bytes);
  return "pbkdf2-sha512$" + std::to_string(iterations) + "$" + base64(salt) + "$" +
         base64(pbkdf2(password, salt, iterations));
}

bool verify_password(std::string_view password, std::string_view stored) {
  constexpr std::string_view scheme = "pbkdf2-sha512$";
  if (!stored.starts_with(scheme)) return false;
  stored.remove_prefix(scheme.size());
  const auto first = stored.find('$');
  const auto second = stored.find('$', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  int rounds = 0;
  const auto count = stored.substr(0, first);
  // The rounds come from the text, not from iterations, so hashes made with another count still
  // verify. A number too large for int is an error to from_chars and ends as a mismatch.
  if (std::from_chars(count.data(), count.data() + count.size(), rounds).ec != std::errc{} || rounds < 1) {
    return false;
  }
  const auto salt = unbase64(stored.substr(first + 1, second - first - 1));
  const auto expected = unbase64(stored.substr(second + 1));
  // CRYPTO_memcmp reads hash_bytes from both buffers, so the length has to be settled first.
  if (salt.empty() || expected.size() != hash_bytes) return false;
  const auto actual = pbkdf2(password, salt, rounds);
  return CRYPTO_memcmp(actual.data(), expected.data(), hash_bytes) == 0;
}

void spend_password_check_time(std::string_view password) {
  static const std::vector<unsigned char> salt(salt_bytes, 0);
  (void)pbkdf2(password, salt, iterations);
}

std::string new_token() {
  // 32 bytes encode to 44 characters, the last of them padding, so the finished token has 43.
  auto text = base64(random_bytes(32));
  for (auto& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string token_digest(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("hashing failed");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

std::string new_id(std::string_view prefix) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(prefix);
  out.push_back('_');
  for (const auto byte : random_bytes(12)) {
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 0x0f]);
  }
  return out;
}

}  // namespace demo::credentials
