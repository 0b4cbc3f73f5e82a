// Reads the DICOM facts of every file it is given, one after another, each parsed afresh through the host's
// reader (the file gate, the stall-aware reader, DCMTK up to Series Instance UID), the way the facts command
// answers a drop. For bench/dicom_facts.bench.mjs, which times it against dcmdump over the same files.
//   dicom_facts_driver <file>...
// Prints "<files with facts> <files without> <distinct series>"; exits non-zero when a file had no facts.
#include <cstdio>
#include <set>
#include <string>

#include "dicom/dicom.hpp"

int main(int argc, char** argv) {
  using namespace tarnwick;
  if (!dicom::dictionary_loaded()) {
    std::fprintf(stderr, "DCMTK's data dictionary did not load\n");
    return 2;
  }
  int with = 0, without = 0;
  std::set<std::string> series;
  for (int i = 1; i < argc; ++i) {
    const auto facts = dicom::read_facts(argv[i]);
    if (facts && *facts && !(*facts)->series_uid.empty()) {
      ++with;
      series.insert((*facts)->series_uid);
    } else {
      ++without;
      std::fprintf(stderr, "%s: %s\n", argv[i], !facts ? facts.error().c_str() : *facts ? "no series" : "not DICOM");
    }
  }
  std::printf("%d %d %zu\n", with, without, series.size());
  return without == 0 ? 0 : 1;
}
