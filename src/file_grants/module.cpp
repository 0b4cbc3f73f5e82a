// "plugin:file_grants|retain", "|release" and "|check": the upload queue keeps the grants of files it still
// has to send across runs, lets go of them once they are sent or discarded, and asks after a restart which
// files are gone or changed.
#include "file_grants/module.hpp"

namespace tarnwick::file_grants {

namespace {

class GrantsModule final : public bridge::Module {
 public:
  explicit GrantsModule(std::shared_ptr<GrantTable> table) : table_(std::move(table)) {}

  bool handle(const std::string& command, bridge::Call& call, const bridge::Scope&, bridge::Reply reply) override {
    if (command != "retain" && command != "release" && command != "check") return false;
    const auto& ids = call.args.is_object() ? call.args.value("ids", bridge::Json()) : bridge::Json();
    if (!ids.is_array()) {
      reply(bridge::Answer::fail(
          bridge::invalid_args_text("ids", command, "command " + command + " missing required key ids")));
      return true;
    }
    std::vector<std::string> list;
    for (const auto& id : ids) {
      if (id.is_string()) list.push_back(id.get<std::string>());
    }
    if (command == "check") {
      // Why each granted file can no longer be sent (null: it can), without reading it.
      bridge::Json answer = bridge::Json::object();
      for (const auto& id : list) {
        auto opened = table_->open(id);
        answer[id] = opened ? bridge::Json(nullptr) : bridge::Json(error_text(opened.error()));
      }
      reply(bridge::Answer::ok(std::move(answer)));
      return true;
    }
    if (command == "retain") table_->retain(list); else table_->release(list);
    reply(bridge::Answer::ok(nullptr));
    return true;
  }

 private:
  std::shared_ptr<GrantTable> table_;
};

}  // namespace

std::shared_ptr<bridge::Module> make_module(std::shared_ptr<GrantTable> table) {
  return std::make_shared<GrantsModule>(std::move(table));
}

}  // namespace tarnwick::file_grants
