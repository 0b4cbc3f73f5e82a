// Placeholder until the HTTP bridge lands: knows no command.
#include "http_bridge/http_bridge.hpp"

namespace tarnwick::http_bridge {
namespace {
class HttpModule final : public bridge::Module {
 public:
  bool handle(const std::string&, bridge::Call&, const bridge::Scope&, bridge::Reply) override { return false; }
};
}  // namespace
std::shared_ptr<bridge::Module> make_module(const std::string&) { return std::make_shared<HttpModule>(); }
}  // namespace tarnwick::http_bridge
