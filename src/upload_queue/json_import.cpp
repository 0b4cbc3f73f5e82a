// The one-time import of the files earlier versions kept the queue and its grants in.
#include <nlohmann/json.hpp>
#include <system_error>

#include "stores/store_file.hpp"
#include "upload_queue/queue_database.hpp"

namespace tarnwick::upload_queue {

namespace fs = std::filesystem;
using Json = nlohmann::json;

DbResult<void> QueueDatabase::import_json_files(const fs::path& queue_file, const fs::path& grants_file) {
  std::error_code ec;
  const bool have_queue = fs::exists(queue_file, ec);
  const bool have_grants = fs::exists(grants_file, ec);
  if (!have_queue && !have_grants) return {};
  std::map<std::string, file_grants::Grant, std::less<>> grants;
  if (have_grants) {
    if (auto read = file_grants::read_grant_file(grants_file)) grants = std::move(*read);
  }
  std::vector<KeptRow> rows;
  if (have_queue) {
    auto store = stores::read_store_file(queue_file);
    const Json* list = nullptr;
    if (store && store->contains("queue")) {
      const Json& queue = (*store)["queue"];
      if (queue.is_object() && queue.value("version", Json()) == 1 && queue.contains("rows") &&
          queue["rows"].is_array()) {
        list = &queue["rows"];
      }
    }
    for (const Json& item : list ? *list : Json::array()) {
      if (!item.is_object()) continue;
      auto text = [&item](const char* key) {
        auto it = item.find(key);
        return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      KeptRow row;
      row.id = text("id");
      row.owner = text("owner");
      row.patient_id = text("patientId");
      row.patient_name = text("patientName");
      row.grant = text("grant");
      row.name = text("name");
      row.type = text("type");
      row.status = text("status");
      row.error = text("error");
      const auto grant = grants.find(row.grant);
      if (row.id.empty() || row.owner.empty() || row.patient_id.empty() || grant == grants.end() ||
          !is_kept_status(row.status) || !item.contains("size") || !item["size"].is_number_unsigned()) {
        continue;
      }
      row.size = item["size"].get<std::uint64_t>();
      if (row.size != grant->second.stamp.size) continue;
      row.file = grant->second;
      // Whole milliseconds only: a number such as 1e300 has no int64 value, and converting it is undefined.
      if (item.contains("startedAt") && item["startedAt"].is_number_integer()) {
        row.started_at = item["startedAt"].get<std::int64_t>();
      }
      row.added_at = row.started_at.value_or(0);
      row.was_in_flight = item.value("wasInFlight", Json(false)) == true;
      rows.push_back(std::move(row));
    }
  }
  // Set aside only once their rows are written: a failed write leaves them for the next start.
  if (auto added = add(rows); !added) return added;
  for (const fs::path& file : {queue_file, grants_file}) {
    if (fs::exists(file, ec)) fs::rename(file, fs::path(file.string() + ".imported"), ec);
  }
  return {};
}

}  // namespace tarnwick::upload_queue
