// Placeholder until the store service lands: knows no command.
#include <cstdlib>

#include "stores/stores.hpp"

namespace tarnwick::stores {
namespace {
class StoreModule final : public bridge::Module {
 public:
  bool handle(const std::string&, bridge::Call&, const bridge::Scope&, bridge::Reply) override { return false; }
};
}  // namespace

std::filesystem::path data_folder(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return std::filesystem::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : ".") / ".local" / "share" / identifier;
}

std::shared_ptr<bridge::Module> make_module(std::filesystem::path) { return std::make_shared<StoreModule>(); }
}  // namespace tarnwick::stores
