#include "lib/command_line.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tarnwick {

CommandLine read_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CommandLine line;
  // The arguments are NUL-separated; the first is the program itself. Unknown ones are ignored, as desktop
  // launchers may add their own.
  line.arguments.emplace_back(all.substr(0, all.find('\0')));
  size_t start = all.find('\0');
  while (start != std::string::npos && start + 1 < all.size()) {
    const size_t end = all.find('\0', start + 1);
    const std::string_view arg(all.data() + start + 1, (end == std::string::npos ? all.size() : end) - start - 1);
    line.arguments.emplace_back(arg);
    if (arg == "--version") line.version = true;
    if (arg == "--automation") line.automation = true;
    start = end;
  }
  return line;
}

}  // namespace tarnwick
