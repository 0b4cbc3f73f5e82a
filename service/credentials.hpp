#pragma once

#include <string>
#include <string_view>

// Password hashes, session tokens and record ids, all drawn from OpenSSL's CSPRNG.
namespace demo::credentials {

// "pbkdf2-sha512$<iterations>$<salt>$<hash>" with base64 salt and hash.
std::string hash_password(std::string_view password);

// Compares in constant time; a malformed stored hash never matches.
bool verify_password(std::string_view password, std::string_view stored);

// Burns the same time as a real check, so an unknown address cannot be told from a wrong password.
void spend_password_check_time(std::string_view password);

// 32 random bytes in unpadded base64url: safe in a cookie and a header as it stands.
std::string new_token();

// Hex SHA-256 of a token: sessions are found by it, so tokens never rest on disk.
std::string token_digest(std::string_view token);

// prefix + "_" + 24 random lower-case hex digits.
std::string new_id(std::string_view prefix);

}  // namespace demo::credentials
