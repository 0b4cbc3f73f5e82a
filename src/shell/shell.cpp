/*
 * Turns down each start: fills in the error text and returns 1.
 */
#include "shell/shell.hpp"

namespace tarnwick::shell {
int run(Setup, std::string& error) {
  error = "not yet";
  return 1;
}
}  // namespace tarnwick::shell
