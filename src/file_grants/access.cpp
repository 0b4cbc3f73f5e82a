#include "file_grants/access.hpp"

#include <memory>
#include <mutex>

namespace tarnwick::file_grants {
namespace {

std::mutex gate_lock;
std::shared_ptr<const AccessGate> current_gate;

}  // namespace

void set_access_gate(AccessGate gate) {
  auto next = gate ? std::make_shared<const AccessGate>(std::move(gate)) : nullptr;
  std::lock_guard guard(gate_lock);
  current_gate = std::move(next);
}

void pass_gate(Access access, const std::string& path) {
  std::shared_ptr<const AccessGate> gate;
  {
    std::lock_guard guard(gate_lock);
    gate = current_gate;
  }
  // Called without the lock: a gate that blocks must not hold up the other files' gates.
  if (gate) (*gate)(access, path);
}

}  // namespace tarnwick::file_grants
