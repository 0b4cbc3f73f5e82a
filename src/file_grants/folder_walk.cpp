#include "file_grants/folder_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "file_grants/access.hpp"
#include "file_grants/file_types.hpp"

namespace tarnwick::file_grants {

namespace {

using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// Lets unique_ptr close the directory on every way out of the loop body.
struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

// The modification time is folded into nanoseconds: 2 s and 5 ns become 2000000005.
FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Trailing slashes are dropped first, so "/home/docs/" gives "docs" and not an empty name. For "/"
// alone the result is empty.
std::string base_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

class Walker {
 public:
  Walker(const WalkLimits& limits, std::atomic<std::uint64_t>* steps, const WalkHooks* hooks = nullptr)
      : limits_(limits), steps_(steps), hooks_(hooks) {}

  // Iterative, so a deep tree cannot exhaust the worker's stack; the explicit stack keeps depth-first order.
  // `root` is the resolved path of the folder `path` names (empty for a file): links below it must stay
  // inside it.
  void add(const std::string& path, const std::string& name, const std::string& relative_prefix,
           const std::string& root) {
    struct Pending {
      std::string path, name, prefix;
      int depth;
    };
    std::vector<Pending> stack{{path, name, relative_prefix, 0}};
    while (!stack.empty() && !stopped()) {
      Pending next = std::move(stack.back());
      stack.pop_back();
      struct stat st{};
      pass_gate(Access::walk, next.path);
      // Only what the user dropped may lead anywhere; below it, a link leading out of the dropped folder
      // would send files the user never chose (a link in an unpacked archive to their tax return).
      if (next.depth > 0) {
        const bool listed = ::lstat(next.path.c_str(), &st) == 0;
        step();
        if (!listed || (S_ISLNK(st.st_mode) && !link_stays_inside(next.path, root))) continue;
      }
      // stat follows links: a link is judged by what it points to.
      const bool found = ::stat(next.path.c_str(), &st) == 0;
      step();
      if (!found) continue;
      const Identity id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
      // The same rule for every folder read, dropped, picked or watched; a reader may leave out more.
      if (next.depth > 0 && (walk_leaves_out(next.name, S_ISDIR(st.st_mode)) ||
                             (hooks_ && hooks_->leave_out && hooks_->leave_out(next.name, S_ISDIR(st.st_mode))))) {
        continue;
      }
      if (S_ISREG(st.st_mode)) {
        if (::access(next.path.c_str(), R_OK) != 0 || !seen_.insert(id).second) continue;
        if (result.files.size() == limits_.max_files) {
          result.too_many = true;
          continue;
        }
        const std::string relative = next.depth == 0 ? std::string() : next.prefix + next.name;
        result.files.push_back({next.path, next.name, relative, stamp_of(st), {}, false});
        continue;
      }
      if (!S_ISDIR(st.st_mode) || next.depth > limits_.max_depth) continue;
      if (!seen_.insert(id).second) continue;
      if (hooks_ && hooks_->listing) hooks_->listing(next.path, next.prefix + next.name);
      std::unique_ptr<DIR, DirClose> dir(::opendir(next.path.c_str()));
      if (!dir) continue;
      std::vector<Pending> children;
      const std::string prefix = next.prefix + next.name + "/";
      const std::string parent = next.path.ends_with('/') ? next.path : next.path + "/";
      while (const dirent* entry = ::readdir(dir.get())) {
        step();
        const std::string child = entry->d_name;
        if (child == "." || child == "..") continue;
        children.push_back({parent + child, child, prefix, next.depth + 1});
      }
      // Pushed in reverse so that the first listed entry is handled first.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
    }
  }

  bool stopped() const { return result.too_many; }
  void step() {
    if (steps_) steps_->fetch_add(1, std::memory_order_relaxed);
  }

  WalkResult result;

 private:
  const WalkLimits& limits_;
  std::atomic<std::uint64_t>* steps_;
  const WalkHooks* hooks_;  // none for a drop
  std::set<Identity> seen_;
};

// What the caller gets: nothing when the walk passed the file limit.
WalkResult ended(Walker& walker) {
  WalkResult result = std::move(walker.result);
  if (result.too_many) result.files.clear();
  return result;
}

}  // namespace

WalkResult walk_dropped(const std::vector<std::string>& paths, const WalkLimits& limits,
                        std::atomic<std::uint64_t>* steps) {
  Walker walker(limits, steps);
  for (const std::string& path : paths) {
    if (walker.stopped()) break;
    // Unresolvable means unreadable: the walk skips the path itself, so no root is needed.
    walker.add(path, base_name(path), "", resolved_path(path).value_or(std::string()));
  }
  return ended(walker);
}

namespace {

WalkResult walk_one(const std::string& folder, const std::string& root, Walker& walker) {
  if (root.empty()) {
    walker.add(folder, base_name(folder), "", resolved_path(folder).value_or(std::string()));
  } else if (link_stays_inside(folder, root)) {
    walker.add(folder, base_name(folder), "", root);
  }
  return ended(walker);
}

}  // namespace

WalkResult walk_folder(const std::string& folder, const std::string& root, const WalkLimits& limits,
                       std::atomic<std::uint64_t>* steps) {
  Walker walker(limits, steps);
  return walk_one(folder, root, walker);
}

WalkResult walk_folder(const std::string& folder, const std::string& root, const WalkLimits& limits,
                       const WalkHooks& hooks) {
  Walker walker(limits, nullptr, &hooks);
  return walk_one(folder, root, walker);
}

std::optional<std::string> resolved_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool link_stays_inside(const std::string& link, const std::string& root) {
  if (root.empty() || root.front() != '/') return false;
  const auto target = resolved_path(link);
  if (!target) return false;
  if (*target == root || root == "/") return true;
  return target->size() > root.size() && target->starts_with(root) && (*target)[root.size()] == '/';
}

}  // namespace tarnwick::file_grants
