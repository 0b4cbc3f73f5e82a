// The file dialog's type filter from an input's accept list ("image/*,.jpg,application/pdf,.pdf,..."):
// media types as they are, extensions as glob patterns that ignore case, in the order given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::file_grants {

struct ChooserFilter {
  std::vector<std::string> media_types;  // "image/*", "application/pdf"
  std::vector<std::string> patterns;     // "*.[jJ][pP][gG]"
  bool empty() const { return media_types.empty() && patterns.empty(); }
};

ChooserFilter chooser_filter(std::string_view accept);

}  // namespace tarnwick::file_grants
