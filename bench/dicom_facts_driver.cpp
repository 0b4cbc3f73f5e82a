// Reads the DICOM facts of every file it is given, each parsed afresh through the host's reader (the file gate,
// the stall-aware reader threads, DCMTK up to Series Instance UID). By default as one batch, the way the facts
// command answers a drop (dicom::read_facts_all, which opens and reads the next files ahead of the parse);
// with --each one file after another (dicom::read_facts). For bench/dicom_facts.bench.mjs, which times it
// against dcmdump over the same files.
//   dicom_facts_driver [--each] <file>...
// Prints "<files with facts> <files without> <distinct series>"; exits non-zero when a file had no facts.
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/dicom.hpp"

int main(int argc, char** argv) {
  using namespace tarnwick;
  if (!dicom::dictionary_loaded()) {
    std::fprintf(stderr, "DCMTK's data dictionary did not load\n");
    return 2;
  }
  int first = 1;
  const bool each = argc > 1 && std::string_view(argv[1]) == "--each";
  if (each) ++first;
  const std::vector<std::string> paths(argv + first, argv + argc);
  std::vector<dicom::FactsAnswer> answers;
  if (each) {
    for (const auto& path : paths) answers.push_back(dicom::read_facts(path));
  } else {
    answers = dicom::read_facts_all(paths);
  }
  int with = 0, without = 0;
  std::set<std::string> series;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& facts = answers[i];
    if (facts && *facts && !(*facts)->series_uid.empty()) {
      ++with;
      series.insert((*facts)->series_uid);
    } else {
      ++without;
      std::fprintf(stderr, "%s: %s\n", paths[i].c_str(),
                   !facts   ? facts.error().c_str()
                   : *facts ? "no series"
                            : "not DICOM");
    }
  }
  std::printf("%d %d %zu\n", with, without, series.size());
  return without == 0 ? 0 : 1;
}
