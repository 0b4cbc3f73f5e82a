#include "records.hpp"

#include <chrono>
#include <ctime>

namespace demo {

using nlohmann::json;

// Reads the wall clock, so the value can jump when the system time is adjusted.
Millis now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// strftime knows whole seconds only, so the milliseconds are split off and appended by hand. For
// 1741169553123 the seconds are 1741169553 and the rest is 123, giving "2025-03-05T10:12:33.123Z";
// a rest of 7 is padded to ".007".
std::string iso8601(Millis at) {
  const std::time_t seconds = static_cast<std::time_t>(at / 1000);
  std::tm parts{};
  // gmtime_r fills the caller's own struct, unlike gmtime with its shared buffer, so threads can
  // format moments at the same time. It yields UTC, which the "Z" suffix promises.
  gmtime_r(&seconds, &parts);
  char text[40];
  const auto n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char out[48];
  std::snprintf(out, sizeof out, "%.*s.%03dZ", static_cast<int>(n), text, static_cast<int>(at % 1000));
  return out;
}

namespace {

// An absent value becomes null, so its key is still present in the object.
json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// A missing key and a null both mean "no value". Anything else must be a string, or get throws.
std::optional<std::string> read_optional(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

json to_saved(const State& state) {
  json users = json::array();
  for (const auto& u : state.users) {
    users.push_back({{"id", u.id},
                     {"name", u.name},
                     {"email", u.email},
                     {"passwordHash", u.password_hash},
                     {"organizationId", u.organization_id},
                     {"createdAt", u.created_at}});
  }
  json patients = json::array();
  for (const auto& p : state.patients) {
    patients.push_back({{"id", p.id},
                        {"firstName", p.first_name},
                        {"lastName", p.last_name},
                        {"externalId", optional_text(p.external_id)},
                        {"dateOfBirth", optional_text(p.date_of_birth)},
                        {"phone", optional_text(p.phone)},
                        {"email", optional_text(p.email)},
                        {"orderCount", p.order_count},
                        {"organizationId", p.organization_id},
                        {"createdAt", p.created_at}});
  }
  json files = json::array();
  for (const auto& f : state.files) {
    files.push_back({{"id", f.id},
                     {"name", f.name},
                     {"size", f.size},
                     {"mediaType", f.media_type},
                     {"category", f.category},
                     {"patientId", f.patient_id},
                     {"organizationId", f.organization_id},
                     {"createdAt", f.created_at},
                     {"thumbnailMediaType", optional_text(f.thumbnail_media_type)}});
  }
  json sessions = json::array();
  for (const auto& s : state.sessions) {
    sessions.push_back({{"id", s.id},
                        {"tokenDigest", s.token_digest},
                        {"userId", s.user_id},
                        {"createdAt", s.created_at},
                        {"expiresAt", s.expires_at}});
  }
  const auto& o = state.organization;
  return {{"version", 1},
          {"organization", {{"id", o.id}, {"name", o.name}, {"slug", o.slug}, {"createdAt", o.created_at}}},
          {"users", users},
          {"patients", patients},
          {"files", files},
          {"sessions", sessions}};
}

State from_saved(const json& saved) {
  State state;
  const auto& o = saved.at("organization");
  state.organization = {o.at("id").get<std::string>(), o.at("name").get<std::string>(), o.at("slug").get<std::string>(),
                        o.at("createdAt").get<Millis>()};
  for (const auto& u : saved.at("users")) {
    state.users.push_back({u.at("id").get<std::string>(), u.at("name").get<std::string>(),
                           u.at("email").get<std::string>(), u.at("passwordHash").get<std::string>(),
                           u.at("organizationId").get<std::string>(), u.at("createdAt").get<Millis>()});
  }
  for (const auto& p : saved.at("patients")) {
    state.patients.push_back({p.at("id").get<std::string>(), p.at("firstName").get<std::string>(),
                              p.at("lastName").get<std::string>(), read_optional(p, "externalId"),
                              read_optional(p, "dateOfBirth"), read_optional(p, "phone"), read_optional(p, "email"),
                              p.at("orderCount").get<int>(), p.at("organizationId").get<std::string>(),
                              p.at("createdAt").get<Millis>()});
  }
  for (const auto& f : saved.at("files")) {
    state.files.push_back({f.at("id").get<std::string>(), f.at("name").get<std::string>(),
                           f.at("size").get<std::uint64_t>(), f.at("mediaType").get<std::string>(),
                           f.at("category").get<std::string>(), f.at("patientId").get<std::string>(),
                           f.at("organizationId").get<std::string>(), f.at("createdAt").get<Millis>(),
                           read_optional(f, "thumbnailMediaType")});
  }
  for (const auto& s : saved.at("sessions")) {
    state.sessions.push_back({s.at("id").get<std::string>(), s.at("tokenDigest").get<std::string>(),
                              s.at("userId").get<std::string>(), s.at("createdAt").get<Millis>(),
                              s.at("expiresAt").get<Millis>()});
  }
  return state;
}

// No time of last change is recorded, so updatedAt repeats the creation time.
json public_user(const User& user) {
  return {{"id", user.id},
          {"name", user.name},
          {"email", user.email},
          {"emailVerified", true},
          {"image", nullptr},
          {"createdAt", iso8601(user.created_at)},
          {"updatedAt", iso8601(user.created_at)}};
}

json public_organization(const Organization& org, const std::vector<User>& members) {
  json list = json::array();
  for (const auto& u : members) {
    list.push_back({{"id", "member_" + u.id},
                    {"organizationId", org.id},
                    {"userId", u.id},
                    {"role", "owner"},
                    {"createdAt", iso8601(u.created_at)},
                    {"user", {{"id", u.id}, {"name", u.name}, {"email", u.email}, {"image", nullptr}}}});
  }
  return {{"id", org.id},        {"name", org.name},
          {"slug", org.slug},    {"logo", nullptr},
          {"metadata", nullptr}, {"createdAt", iso8601(org.created_at)},
          {"members", list},     {"invitations", json::array()}};
}

// The clinic's id and name come from `org`, not from the patient's own organization_id, so the
// caller must pass the organization the patient belongs to.
json public_patient(const Patient& p, const Organization& org) {
  return {{"id", p.id},
          {"firstName", p.first_name},
          {"lastName", p.last_name},
          {"fullName", p.full_name()},
          {"externalId", optional_text(p.external_id)},
          {"orderCount", p.order_count},
          {"dateOfBirth", optional_text(p.date_of_birth)},
          {"phone", optional_text(p.phone)},
          {"email", optional_text(p.email)},
          {"clinicId", org.id},
          {"clinicName", org.name},
          {"createdAt", iso8601(p.created_at)}};
}

// Clients see other key names than the disk form: media_type is sent as mimeType and category as
// type. `patient` may be null.
json public_file(const StoredFile& f, const Patient* patient) {
  json record = {{"id", f.id},
                 {"name", f.name},
                 {"size", f.size},
                 {"mimeType", f.media_type},
                 {"type", f.category},
                 {"createdAt", iso8601(f.created_at)},
                 {"patientId", f.patient_id},
                 {"url", "/api/files/" + f.id + "/download"}};
  // Unlike the optional patient details, these two keys are left out rather than set to null when
  // there is nothing to show.
  if (patient) record["patientName"] = patient->full_name();
  if (f.thumbnail_media_type) record["thumbnailUrl"] = "/api/files/" + f.id + "/download?thumbnail=true";
  return record;
}

// The session holds only the token's digest, so the token itself has to be handed in alongside it.
json public_session(const Session& s, const std::string& token, const std::string& organization_id) {
  return {{"id", s.id},
          {"token", token},
          {"userId", s.user_id},
          {"expiresAt", iso8601(s.expires_at)},
          {"createdAt", iso8601(s.created_at)},
          {"updatedAt", iso8601(s.created_at)},
          {"activeOrganizationId", organization_id}};
}

}  // namespace demo
