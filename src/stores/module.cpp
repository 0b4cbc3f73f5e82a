// The store service. Every command, every debounced write and the exit write run on one worker thread, in
// the order the calls arrived: handle() only queues, so the GTK main thread that calls it never waits on a
// disk, and a single thread needs no per-store lock to give each write a consistent map.
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <optional>

#include "bridge/args.hpp"
#include "stores/store_file.hpp"
#include "stores/stores.hpp"
#include "stores/worker.hpp"

namespace tarnwick::stores {

namespace fs = std::filesystem;
using bridge::Answer;
using bridge::Call;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds default_save_delay{100};
constexpr milliseconds failed_write_retry{3000};

// When `due` has already passed, longest_sleep() is zero or negative and the worker's timed wait
// returns at once.
class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::nanoseconds longest_sleep(time_point due) const override { return due - now(); }
};

// One open file and its entries in memory. A set `save_due` means that a delayed write is pending;
// every path that writes clears it first, so one deadline leads to at most one write.
struct Store {
  std::uint32_t rid = 0;
  fs::path file;
  Json entries = Json::object();
  Json defaults = Json::object();
  std::optional<milliseconds> save_delay;  // nullopt: never written automatically
  std::optional<Clock::time_point> save_due;
};

// Bound arguments of one call, or the failure text of the first argument that did not bind.
using Bound = std::optional<std::string>;

Bound bind_rid(const Call& call, std::uint32_t& rid) {
  const bridge::Args args(call);
  const auto given = args.required("rid");
  if (!given) return given.error();
  const Json& value = **given;
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
      value.get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return args.invalid("rid", "invalid value: " + value.dump() + ", expected a resource id");
  }
  rid = value.get<std::uint32_t>();
  return std::nullopt;
}

// Moves the value out of the call: values can be large listing pages.
Bound bind_value(Call& call, Json& value) {
  const bridge::Args args(call);
  if (auto given = args.required("value"); !given) return given.error();
  value = std::move(call.args.at("value"));
  if (nesting_depth(value) > max_value_depth) {
    return args.invalid("value", "value nested deeper than " + std::to_string(max_value_depth) + " levels");
  }
  return std::nullopt;
}

struct OpenOptions {
  std::optional<milliseconds> save_delay = default_save_delay;
  Json defaults = Json::object();
};

Bound bind_open_options(const Call& call, OpenOptions& out) {
  const bridge::Args args(call);
  const Json* given = args.find("options");
  if (!given || given->is_null()) return std::nullopt;
  const Json& options = *given;
  auto invalid = [&](const std::string& reason) { return args.invalid("options", reason); };
  if (!options.is_object()) return invalid("options must be an object");
  if (auto it = options.find("autoSave"); it != options.end() && !it->is_null()) {
    if (it->is_boolean()) {
      out.save_delay = it->get<bool>() ? std::optional(default_save_delay) : std::nullopt;
    } else if (it->is_number() && it->get<double>() >= 0 && std::isfinite(it->get<double>())) {
      out.save_delay = milliseconds(static_cast<std::int64_t>(std::min(it->get<double>(), 1e12)));
    } else {
      return invalid("autoSave must be true, false or a number of milliseconds");
    }
  }
  if (auto it = options.find("defaults"); it != options.end() && !it->is_null()) {
    if (!it->is_object()) return invalid("defaults must be an object");
    if (nesting_depth(*it) > max_value_depth + 1) return invalid("defaults nested too deeply");
    out.defaults = *it;
  }
  return std::nullopt;
}

std::string unknown_rid_text(std::uint32_t rid) { return "Store resource id " + std::to_string(rid) + " is not open"; }

class StoreModule final : public bridge::Module {
 public:
  StoreModule(fs::path data_folder, ModuleOptions options)
      : data_folder_(std::move(data_folder).lexically_normal()),
        options_(std::move(options)),
        clock_(options_.clock ? options_.clock : std::make_shared<SteadyClock>()),
        worker_(clock_, [this] { return run_due_saves(); }) {
    // The first job, so that no store is set aside meanwhile in a folder being cleared. The folders hold a
    // handful of files: the page's first store call waits for it no more than for the file it opens.
    worker_.post([this] {
      const auto now = std::chrono::system_clock::now();
      remove_old_set_aside(data_folder_, now);
      for (const auto& folder : options_.set_aside_elsewhere) remove_old_set_aside(folder, now);
    });
  }

  // Stopping here is harmless after on_exit() has done it already. Calls still queued are run, but
  // delayed saves no longer are; on_exit() is what writes those.
  ~StoreModule() override { worker_.stop(); }

  bool handle(const std::string& command, Call& call, const bridge::Scope&, bridge::Reply reply) override {
    auto found = commands().find(command);
    // An unknown command leaves `call` and `reply` untouched, since the call is moved only after
    // the lookup succeeded.
    if (found == commands().end()) return false;
    Command run = found->second;
    // The job owns the call because handle() returns before it runs, and it is mutable because
    // set() moves the value out of the call. `reply` is copied, which leaves the original usable
    // below when the worker refuses the job.
    auto job = [this, run, call = std::move(call), reply]() mutable {
      Answer answer;
      try {
        answer = (this->*run)(call);
      } catch (const std::exception& e) {  // e.g. out of memory for a huge value: fail the call, keep the worker
        answer = Answer::fail(std::string("Store command failed: ") + e.what());
      }
      reply(std::move(answer));
    };
    if (!worker_.post(std::move(job))) reply(Answer::fail("The store service has stopped"));
    return true;
  }

  // The final write goes through the queue, so calls posted earlier have taken effect before it
  // starts. The job refers to `done` on this stack frame, so the wait must come before the
  // function returns. If the worker has already stopped there is nothing to wait for.
  void on_exit() override {
    std::promise<void> done;
    if (worker_.post([this, &done] {
          write_all_stores();
          done.set_value();
        })) {
      done.get_future().wait();
    }
    worker_.stop();
  }

 private:
  using Command = Answer (StoreModule::*)(Call&);

  // Maps the page's command names to methods. "delete" leads to remove() and "entries" to
  // list_entries(); a new command needs a row here or handle() declines it.
  static const std::map<std::string, Command>& commands() {
    static const std::map<std::string, Command> table{
        {"load", &StoreModule::load},
        {"get_store", &StoreModule::get_store},
        {"get", &StoreModule::get},
        {"set", &StoreModule::set},
        {"has", &StoreModule::has},
        {"delete", &StoreModule::remove},
        {"clear", &StoreModule::clear},
        {"reset", &StoreModule::reset},
        {"keys", &StoreModule::keys},
        {"values", &StoreModule::values},
        {"entries", &StoreModule::list_entries},
        {"length", &StoreModule::length},
        {"reload", &StoreModule::reload},
        {"save", &StoreModule::save},
    };
    return table;
  }

  // --- commands (on the worker) ---

  Answer load(Call& call) {
    const auto name = bridge::Args(call).read_text("path");
    if (!name) return Answer::fail(name.error());
    OpenOptions options;
    if (auto failure = bind_open_options(call, options)) return Answer::fail(*failure);
    auto file = resolve_store_name(data_folder_, *name);
    if (!file) return Answer::fail(file.error());
    // Every open of one file reaches the same entries; the options of later opens do not apply.
    if (auto it = rid_by_file_.find(*file); it != rid_by_file_.end()) return Answer::ok(it->second);

    auto store = std::make_unique<Store>();
    store->rid = next_rid_++;
    store->file = *file;
    store->defaults = std::move(options.defaults);
    store->entries = store->defaults;
    store->save_delay = options.save_delay;
    remove_stale_temporaries(store->file);
    // A missing file leaves the defaults. An unusable one is set aside beside it first ("<name>.unreadable"):
    // the next write would otherwise replace it, and what it held could not be looked at any more.
    if (auto members = read_store_file(store->file)) {
      store->entries.update(*members);
    } else {
      std::error_code ec;
      if (std::filesystem::exists(store->file, ec)) set_aside(store->file);
    }
    const std::uint32_t rid = store->rid;
    rid_by_file_.emplace(store->file, rid);
    stores_.emplace(rid, std::move(store));
    return Answer::ok(rid);
  }

  Answer get_store(Call& call) {
    const auto name = bridge::Args(call).read_text("path");
    if (!name) return Answer::fail(name.error());
    auto file = resolve_store_name(data_folder_, *name);
    if (!file) return Answer::fail(file.error());
    auto it = rid_by_file_.find(*file);
    return Answer::ok(it == rid_by_file_.end() ? Json(nullptr) : Json(it->second));
  }

  // The answer is a pair of value and found flag, because null is a legal value: a stored null
  // gives [null, true], a missing key [null, false].
  Answer get(Call& call) {
    return with_key(call, [](Store& store, const std::string& key) {
      auto it = store.entries.find(key);
      return it == store.entries.end() ? Answer::ok(Json::array({nullptr, false}))
                                       : Answer::ok(Json::array({*it, true}));
    });
  }

  Answer has(Call& call) {
    return with_key(call, [](Store& store, const std::string& key) { return Answer::ok(store.entries.contains(key)); });
  }

  // The value is bound last, after the store and the key, and before the entry is created, so a
  // refused value leaves no null entry behind. `value` is empty after the move, so the event is
  // given the slot instead. Setting an equal value still reports a change and schedules a save.
  Answer set(Call& call) {
    Json value;
    return with_key(call, [&](Store& store, const std::string& key) {
      if (auto failure = bind_value(call, value)) return Answer::fail(*failure);
      Json& slot = store.entries[key];
      slot = std::move(value);
      changed(store, key, slot, true);
      schedule_save(store);
      return Answer::ok();
    });
  }

  // Removing a missing key answers false and causes neither an event nor a write.
  Answer remove(Call& call) {
    return with_key(call, [&](Store& store, const std::string& key) {
      const bool existed = store.entries.erase(key) > 0;
      if (existed) {
        changed(store, key, nullptr, false);
        schedule_save(store);
      }
      return Answer::ok(existed);
    });
  }

  // Empties the store without bringing the defaults back, which is what reset() does. The old
  // entries are swapped out first, so the listener is called when the store is already empty and
  // the loop still has the removed keys.
  Answer clear(Call& call) {
    return with_store(call, [&](Store& store) {
      if (store.entries.empty()) return Answer::ok();
      Json removed = std::exchange(store.entries, Json::object());
      for (const auto& [key, value] : removed.items()) changed(store, key, nullptr, false);
      schedule_save(store);
      return Answer::ok();
    });
  }

  // Reports only real differences, in two passes: keys that vanish, then keys that are new or have
  // another value. With defaults {a:1, b:2} and entries {a:1, b:5, c:9} the events are c removed
  // and b set to 2, and nothing for a.
  Answer reset(Call& call) {
    return with_store(call, [&](Store& store) {
      if (store.entries == store.defaults) return Answer::ok();
      Json previous = std::exchange(store.entries, store.defaults);
      for (const auto& [key, value] : previous.items()) {
        if (!store.entries.contains(key)) changed(store, key, nullptr, false);
      }
      for (const auto& [key, value] : store.entries.items()) {
        if (!previous.contains(key) || previous.at(key) != value) changed(store, key, value, true);
      }
      schedule_save(store);
      return Answer::ok();
    });
  }

  Answer keys(Call& call) {
    return with_store(call, [](Store& store) {
      Json keys = Json::array();
      for (const auto& [key, value] : store.entries.items()) keys.push_back(key);
      return Answer::ok(std::move(keys));
    });
  }

  // Iterates in the same key order as keys(), so equal positions in the two answers belong
  // together as long as no change came between the calls.
  Answer values(Call& call) {
    return with_store(call, [](Store& store) {
      Json values = Json::array();
      for (const auto& [key, value] : store.entries.items()) values.push_back(value);
      return Answer::ok(std::move(values));
    });
  }

  Answer list_entries(Call& call) {
    return with_store(call, [](Store& store) {
      Json pairs = Json::array();
      for (const auto& [key, value] : store.entries.items()) pairs.push_back(Json::array({key, value}));
      return Answer::ok(std::move(pairs));
    });
  }

  Answer length(Call& call) {
    return with_store(call, [](Store& store) { return Answer::ok(store.entries.size()); });
  }

  // Reads the file again; unlike the first open, a file that cannot be used is reported and the entries
  // stay as they were.
  Answer reload(Call& call) {
    return with_store(call, [](Store& store) {
      auto members = read_store_file(store.file);
      if (!members) return Answer::fail("Couldn't read " + store.file.string() + ": " + members.error());
      // Starting from the defaults drops keys that are only in memory: what remains is the
      // defaults overlaid with the file, as after a first open. No change events are sent.
      store.entries = store.defaults;
      store.entries.update(*members);
      return Answer::ok();
    });
  }

  Answer save(Call& call) {
    return with_store(call, [&](Store& store) {
      // This write covers the pending one, so its deadline is dropped to avoid writing the same
      // entries twice. Unlike automatic writes, a failure reaches the caller.
      store.save_due.reset();
      auto written = write(store);
      return written ? Answer::ok() : Answer::fail(written.error());
    });
  }

  // --- plumbing ---

  template <class Fn>
  Answer with_store(const Call& call, Fn&& fn) {
    // `fn` runs only once the rid is bound and open. The reference it gets stays valid during the
    // call, since no command removes a store from the map.
    std::uint32_t rid = 0;
    if (auto failure = bind_rid(call, rid)) return Answer::fail(*failure);
    auto it = stores_.find(rid);
    if (it == stores_.end()) return Answer::fail(unknown_rid_text(rid));
    return fn(*it->second);
  }

  template <class Fn>
  Answer with_key(const Call& call, Fn&& fn) {
    return with_store(call, [&](Store& store) {
      const auto key = bridge::Args(call).read_text("key");
      if (!key) return Answer::fail(key.error());
      return fn(store, *key);
    });
  }

  // Runs the listener directly on the worker, after the entries were updated, so a slow listener
  // holds up the commands behind it. The event has its own copies of key and value, made only if a
  // listener is set.
  void changed(const Store& store, const std::string& key, const Json& value, bool exists) {
    if (options_.on_change) options_.on_change(ChangeEvent{store.file, store.rid, key, value, exists});
  }

  void schedule_save(Store& store) {
    if (!store.save_delay) return;
    if (store.save_delay->count() == 0) {
      store.save_due.reset();
      write_or_retry(store);
      return;
    }
    // A pending save starts its full delay again, so a burst of changes gives one write after the last.
    store.save_due = clock_->now() + *store.save_delay;
  }

  std::optional<Clock::time_point> run_due_saves() {
    std::optional<Clock::time_point> next;
    const auto now = clock_->now();
    for (auto& [rid, store] : stores_) {
      if (!store->save_due) continue;
      if (*store->save_due <= now) {
        store->save_due.reset();
        write_or_retry(*store);
        if (store->save_due && (!next || *store->save_due < *next)) next = store->save_due;
      } else if (!next || *store->save_due < *next) {
        next = store->save_due;
      }
    }
    return next;
  }

  // Writes every open store, including unchanged ones and those with automatic saving off.
  void write_all_stores() {
    for (auto& [rid, store] : stores_) {
      store->save_due.reset();
      (void)write(*store);  // one store's failure does not stop the others
    }
  }

  // An automatic write that fails leaves the file as it was (replace_file is atomic) and is tried again a
  // little later, or at the next change, whichever comes first: what the store holds reaches the disk once
  // the disk takes it.
  void write_or_retry(Store& store) {
    if (!write(store)) store.save_due = clock_->now() + failed_write_retry;
  }

  // The single way to the disk for delayed, immediate, explicit and exit writes. An exception
  // while formatting becomes an ordinary failure, so on_write hears of it too and the loops over
  // all stores carry on.
  std::expected<void, std::string> write(Store& store) {
    std::expected<void, std::string> result;
    try {
      result = replace_file(data_folder_, store.file, format_store(store.entries));
    } catch (const std::exception& e) {  // allocation failure while formatting a huge store
      result = std::unexpected(std::string("Couldn't write ") + store.file.string() + ": " + e.what());
    }
    if (options_.on_write) {
      options_.on_write(WriteReport{store.file, result.has_value(), result ? std::string() : result.error()});
    }
    return result;
  }

  const fs::path data_folder_;
  const ModuleOptions options_;
  const std::shared_ptr<Clock> clock_;
  // Touched only on the worker.
  std::map<std::uint32_t, std::unique_ptr<Store>> stores_;
  // Keyed by the path from resolve_store_name(); this is what makes repeated opens of one file
  // share a rid.
  std::map<fs::path, std::uint32_t> rid_by_file_;
  std::uint32_t next_rid_ = 1;
  Worker worker_;  // last: its thread starts once everything above exists, and stops before it goes
};

}  // namespace

// An empty XDG_DATA_HOME counts as unset. Without HOME the result is relative to the current
// directory: ./.local/share/<identifier>.
fs::path data_folder(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return fs::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / ".local" / "share" / identifier;
}

// Empty options mean no listeners and the steady clock.
std::shared_ptr<bridge::Module> make_module(fs::path data_folder) { return make_module(std::move(data_folder), {}); }

std::shared_ptr<bridge::Module> make_module(fs::path data_folder, ModuleOptions options) {
  return std::make_shared<StoreModule>(std::move(data_folder), std::move(options));
}

}  // namespace tarnwick::stores
