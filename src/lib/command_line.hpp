// The few arguments the executable understands. `main` takes none, so they are read from the process's own
// command line.
#pragma once

#include <string>
#include <vector>

namespace tarnwick {

struct CommandLine {
  std::vector<std::string> arguments;  // all of them, the program first, for the one instance to hand over
  bool version = false;                // "--version": print the name, version and service origin, and end
  bool automation = false;             // "--automation": let WebDriver drive the window (automation builds only)
};

CommandLine read_command_line();

}  // namespace tarnwick
