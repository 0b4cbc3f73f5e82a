// What tests of an automation build may change through the environment; release builds read none of it.
//   TARNWICK_TEST_STALL_LIMIT_MS    how long a file or a folder walk may make no progress (default 60 s)
//   TARNWICK_TEST_UNRESPONSIVE_MS   how long the page may not answer before the bar offers Reload (30 s)
//   TARNWICK_TEST_STALL_READS=NAME  opens and reads of a granted file of that name block, as on a mount that
//                                   stopped answering...
//   TARNWICK_TEST_STALL_WALK=NAME   ...and so does a drop's walk at an entry of that name...
//   TARNWICK_TEST_STALL_RELEASE=P   ...for as long as the file P does not exist (for good without it).
//   TARNWICK_TEST_POLL_MS           how often a polled watched folder is looked at (default 30 s)
//   TARNWICK_TEST_NETWORK_FOLDER=N  a watched folder of that name is taken for a network share
//   TARNWICK_TEST_LOGIND_ON_SESSION_BUS=1  the computer is kept awake through a stand-in for logind on the
//                                   session bus, not the system's logind
//   TARNWICK_TEST_CA_FILE=PATH      certificate authorities the HTTP bridge trusts in place of the system's
//                                   (a test's own certificate, say for nghttpx in front of the demo service)
#pragma once

#include <string>

#include "shell/shell.hpp"
#include "watch_folders/watch_folders.hpp"

namespace tarnwick {

// Installs the stalling file gate when asked for, and answers the timings.
shell::Timings automation_seams();
watch_folders::Timings watch_seams();
bool logind_on_session_bus();
// TARNWICK_TEST_CA_FILE, or empty.
std::string test_ca_file();

}  // namespace tarnwick
