#pragma once

#include "records.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace demo {

// The demo account the README names; anyone running the demo is meant to know them.
inline constexpr std::string_view demo_email = "demo@tarnwick.co";
inline constexpr std::string_view demo_password = "tarnwick-demo";

struct DemoData {
  State state;
  // File id and the bytes of that file, for every entry of state.files.
  std::vector<std::pair<std::string, std::string>> contents;
};

// One clinic, its one user, about 60 patients and about 40 files spread over the days before `now`.
// Names, kinds and spacing are the same on every fresh start; ids and dates are not.
DemoData build_demo_data(Millis now);

}  // namespace demo
