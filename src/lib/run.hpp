#pragma once

namespace tarnwick {

// Assembles the application and runs it until the window is closed or Quit is chosen. Does not return:
// the process exits with status 0 at the end, or 101 on a fatal failure.
[[noreturn]] void run();

}  // namespace tarnwick
