// The store service writing without pause, to be killed at a random moment by bench/store_kill.mjs. It
// drives the real store module (the app itself needs a display and starts WebKit for seconds): it opens
// each named store in <data-folder> with writes after every change, continues from the state each file
// holds, and sets the next state of every store in turn. Before it sets state n it prints "n" on a line,
// so the checker knows the newest state any file may hold. A name written "save:<name>" is opened the way
// the upload queue opens its store: no automatic writes, an explicit save after every change.
//   store_kill_driver <data-folder> <store name>...
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <vector>

#include "stores/stores.hpp"

namespace {

using namespace tarnwick;
using bridge::Json;

bridge::Answer call(bridge::Module& module, const std::string& command, Json args) {
  std::promise<bridge::Answer> answer;
  bridge::Call c;
  c.name = "plugin:store|" + command;
  c.args = std::move(args);
  module.handle(command, c, {}, [&](bridge::Answer a) { answer.set_value(std::move(a)); });
  return answer.get_future().get();
}

// State n of a store, sized so that files range from a few bytes to tens of kilobytes. The checker
// builds the same value.
Json state(std::uint64_t n) {
  Json rows = Json::array();
  const std::uint64_t count = n % 11 == 0 ? 400 : n * 7 % 60;
  for (std::uint64_t i = 0; i < count; ++i) {
    rows.push_back({{"id", "r" + std::to_string(n) + "-" + std::to_string(i)},
                    {"name", "patient " + std::to_string(i)},
                    {"orderCount", i * n % 97}});
  }
  return {{"seq", n}, {"rows", std::move(rows)}, {"note", std::string(n * 13 % 3000, 'x')}};
}

void announce(std::uint64_t n) {
  const std::string line = std::to_string(n) + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <data-folder> <store name>...\n", argv[0]);
    return 2;
  }
  auto module = stores::make_module(argv[1]);
  struct Opened {
    std::uint32_t rid;
    bool explicit_save;
  };
  std::vector<Opened> opened;
  std::uint64_t n = 0;
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    const bool explicit_save = name.starts_with("save:");
    if (explicit_save) name.erase(0, 5);
    const Json auto_save = explicit_save ? Json(false) : Json(0);
    auto rid = call(*module, "load", {{"path", name}, {"options", {{"autoSave", auto_save}}}});
    if (rid.failed()) {
      std::fprintf(stderr, "load %s: %s\n", argv[i], rid.failure_text().c_str());
      return 1;
    }
    opened.push_back({rid.value.get<std::uint32_t>(), explicit_save});
    const auto held = call(*module, "get", {{"rid", opened.back().rid}, {"key", "state"}});
    if (!held.failed() && held.value[1].get<bool>()) n = std::max(n, held.value[0]["seq"].get<std::uint64_t>());
  }
  for (;;) {
    ++n;
    announce(n);
    const Json next = state(n);
    for (const auto& store : opened) {
      auto done = call(*module, "set", {{"rid", store.rid}, {"key", "state"}, {"value", next}});
      if (!done.failed() && store.explicit_save) done = call(*module, "save", {{"rid", store.rid}});
      if (done.failed()) {
        std::fprintf(stderr, "set: %s\n", done.failure_text().c_str());
        return 1;
      }
    }
  }
} catch (const std::exception& error) {
  std::fprintf(stderr, "store_kill_driver: %s\n", error.what());
  return 1;
}
