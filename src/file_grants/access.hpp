// Every touch of a user's file (the walk of a drop, the open and reads of a granted file) passes one gate
// first. Ordinary runs have none. Tests put one there to stand for a file on a mount that stops answering:
// the gate blocks for as long as the test wants, exactly where a stalled network file would.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tarnwick::file_grants {

enum class Access {
  walk,  // a drop's walk looks at an entry (stat, or listing a folder)
  read,  // a granted file is opened, or read
};

using AccessGate = std::function<void(Access, const std::string& path)>;

// Replaces the gate (an empty one removes it). Files already being read keep passing the gate they met.
void set_access_gate(AccessGate gate);
// Called right before the system call that touches `path`; returns when the gate lets it through.
void pass_gate(Access access, const std::string& path);

// How long one open, read or folder walk may go without progress before it counts as stalled and its work
// is given up ("File could not be read", "the folder could not be read").
inline constexpr std::chrono::milliseconds default_stall_limit{60000};

}  // namespace tarnwick::file_grants
