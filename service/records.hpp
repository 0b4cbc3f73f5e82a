#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace demo {

// Milliseconds since 1970-01-01 UTC; every stored moment is kept this way and shown as ISO 8601.
using Millis = std::int64_t;

Millis now_millis();
std::string iso8601(Millis at);  // "2025-03-05T10:12:33.123Z"

struct Organization {
  std::string id;
  std::string name;
  std::string slug;
  Millis created_at = 0;
};

struct User {
  std::string id;
  std::string name;
  std::string email;
  std::string password_hash;
  std::string organization_id;
  Millis created_at = 0;
};

struct Patient {
  std::string id;
  std::string first_name;
  std::string last_name;
  std::optional<std::string> external_id;
  std::optional<std::string> date_of_birth;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  int order_count = 0;
  std::string organization_id;
  Millis created_at = 0;

  std::string full_name() const { return last_name.empty() ? first_name : first_name + " " + last_name; }
};

struct StoredFile {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string media_type;
  std::string category;
  std::string patient_id;
  std::string organization_id;
  Millis created_at = 0;
  // Set when a small version was made at upload time.
  std::optional<std::string> thumbnail_media_type;
};

struct Session {
  std::string id;
  std::string token_digest;  // never the token itself
  std::string user_id;
  Millis created_at = 0;
  Millis expires_at = 0;
};

// Everything the service remembers besides the file contents.
struct State {
  Organization organization;
  std::vector<User> users;
  std::vector<Patient> patients;
  std::vector<StoredFile> files;
  std::vector<Session> sessions;
};

// The on-disk form (all members, password hash included).
nlohmann::json to_saved(const State& state);
State from_saved(const nlohmann::json& saved);  // throws nlohmann::json::exception on a damaged file

// The shapes clients see.
nlohmann::json public_user(const User& user);
nlohmann::json public_organization(const Organization& org, const std::vector<User>& members);
nlohmann::json public_patient(const Patient& patient, const Organization& org);
nlohmann::json public_file(const StoredFile& file, const Patient* patient);
nlohmann::json public_session(const Session& session, const std::string& token, const std::string& organization_id);

}  // namespace demo
