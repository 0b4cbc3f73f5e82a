// The store file reader, and the store names the page may give. The input is a store file's content; it
// is also tried as a store name.
#include <fstream>

#include "fuzz_support.hpp"
#include "stores/store_file.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  const fs::path folder = fuzz::scratch().path();
  const fs::path file = folder / "store.json";
  write_file(file, input);

  if (auto entries = stores::read_store_file(file)) {
    FUZZ_CHECK(entries->is_object());
    // What the store writes, it reads back as the same entries.
    const std::string formatted = stores::format_store(*entries);
    FUZZ_CHECK(stores::replace_file(folder, file, formatted).has_value());
    auto again = stores::read_store_file(file);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *entries);
    FUZZ_CHECK(stores::format_store(*again) == formatted);
  }

  // A name from the page never leaves the data folder.
  const fs::path data_folder = folder / "data";
  if (auto resolved = stores::resolve_store_name(data_folder, std::string(input))) {
    const fs::path relative = resolved->lexically_relative(data_folder);
    FUZZ_CHECK(!relative.empty() && *relative.begin() != ".." && *relative.begin() != ".");
    FUZZ_CHECK(resolved->has_filename());
  }
  return 0;
}
