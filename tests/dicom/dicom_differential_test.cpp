// The DICOM facts reader held to pydicom, file by file: every file of pydicom's own test data and charset
// files, and the variants make_variants.py writes with dcmtk's tools (other transfer syntaxes, every character
// set with its escapes and misspellings, big private blocks and sequences before the patient module, heads cut
// on element boundaries, files without preamble, a sweep of header sizes). reference.py writes what pydicom
// reads in each; the CTest fixture dicom_corpus makes both (make_corpus.sh) and names the folder in
// TARNWICK_DICOM_CORPUS. Run alone, the test makes them itself in a temporary folder.
//
// A file pydicom cannot read at all is left out. For every other one the reader must give the same values,
// unless the file is on the list below with the reason the difference is right. The list may only shrink: a
// file not on it that differs fails the test, and so does a listed file that now agrees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/dicom.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// Files (as the reference names them) whose facts may differ from pydicom's, each with why the reader's value
// is the right one. Never a file the reader merely gets wrong.
struct KnownDifference {
  std::string_view file, reason;
};
const std::vector<KnownDifference> known_differences{};

struct Reference {
  std::string file, path, read, kind;
  bool preamble = false;
  std::map<std::string, std::string> values;  // field name: what pydicom read
};

constexpr const char* fields[] = {
    "patient_name", "alphabetic", "ideographic",      "phonetic", "patient_id",
    "study_uid",    "series_uid", "sop_instance_uid", "modality", "media_storage_sop_class"};

std::map<std::string, std::string> host_values(const dicom::Facts& f) {
  return {{"patient_name", f.patient_name},
          {"alphabetic", f.name_groups.alphabetic},
          {"ideographic", f.name_groups.ideographic},
          {"phonetic", f.name_groups.phonetic},
          {"patient_id", f.patient_id},
          {"study_uid", f.study_uid},
          {"series_uid", f.series_uid},
          {"sop_instance_uid", f.sop_instance_uid},
          {"modality", f.modality},
          {"media_storage_sop_class", f.media_storage_sop_class}};
}

// A value as a quoted string a terminal shows faithfully: UTF-8 as it is, escapes and other control bytes and
// bytes that are not UTF-8 as \xNN (so an ISO 2022 escape left in a name is seen).
std::string shown(std::string_view value) {
  std::string out = "\"";
  const auto hex = [&](unsigned char c) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
  };
  for (std::size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = length > 0 && i + length <= value.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(value[i + k]) >> 6) == 2;
    if (!valid || c < 0x20 || c == 0x7f) {
      hex(c);
      ++i;
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out.append(value.substr(i, length));
      i += length;
    }
  }
  return out + "\"";
}

std::string python() {
  const char* set = std::getenv("TARNWICK_PYTHON");
  return set && *set ? set : TARNWICK_PYTHON;
}

class Corpus {
 public:
  Corpus() {
    const char* given = std::getenv("TARNWICK_DICOM_CORPUS");
    if (given && *given) {
      folder_ = given;
    } else {
      std::string scratch = (fs::temp_directory_path() / "tarnwick-dicom-XXXXXX").string();
      if (::mkdtemp(scratch.data()) == nullptr) return;
      folder_ = scratch;
      owned_ = true;
      const std::string command = "TARNWICK_PYTHON='" + python() + "' " + TARNWICK_DICOM_TEST_DIR +
                                  "/make_corpus.sh '" + folder_.string() + "'";
      if (std::system(command.c_str()) != 0) return;
    }
    std::ifstream in(folder_ / "reference.json");
    if (!in) return;
    for (const auto& entry : nlohmann::json::parse(in)) {
      Reference r;
      r.file = entry.at("file");
      r.path = entry.at("path");
      r.read = entry.at("read");
      r.preamble = entry.at("preamble");
      r.kind = entry.value("kind", "");
      if (r.read != "no")
        for (const char* field : fields) r.values[field] = entry.at(field);
      files_.push_back(std::move(r));
    }
  }
  ~Corpus() {
    std::error_code ec;
    if (owned_) fs::remove_all(folder_, ec);
  }
  const std::vector<Reference>& files() const { return files_; }
  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
  bool owned_ = false;
  std::vector<Reference> files_;
};

const Corpus& corpus() {
  static const Corpus made;
  return made;
}

class DicomDifferential : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dicom::dictionary_loaded()) << "DCMTK's data dictionary did not load";
    ASSERT_FALSE(corpus().files().empty())
        << "no reference in " << corpus().folder() << ": make_corpus.sh needs dcmtk and python3-pydicom";
  }
};

// What differs between pydicom's reading and the host's, one line per field; empty when they agree.
std::string difference(const Reference& r) {
  const auto facts = dicom::read_facts(r.path);
  if (!facts) return "host: unreadable: " + facts.error();
  if (!*facts) return "host: not DICOM";
  std::string out;
  const auto host = host_values(**facts);
  for (const char* field : fields) {
    const auto& expected = r.values.at(field);
    const auto& got = host.at(field);
    // pydicom has no file meta information to give for a data set written without it.
    if (std::string_view(field) == "media_storage_sop_class" && expected.empty()) continue;
    if (expected != got)
      out += std::string("  ") + field + ": pydicom " + shown(expected) + ", host " + shown(got) + "\n";
  }
  if ((**facts).index != (r.kind == "index"))
    out += std::string("  index: pydicom ") + (r.kind == "index" ? "yes" : "no") + ", host " +
           ((**facts).index ? "yes" : "no") + "\n";
  return out;
}

std::string group_of(std::string_view file) {
  // "pydicom/...", "charsets/...", "variants/charset/...": the set and, for variants, the kind of variant.
  const auto first = file.find('/');
  if (file.substr(0, first) != "variants") return std::string(file.substr(0, first));
  return std::string(file.substr(0, file.find('/', first + 1)));
}

TEST_F(DicomDifferential, FactsAgreeWithPydicom) {
  std::map<std::string_view, std::string_view> listed;
  for (const auto& k : known_differences) listed.emplace(k.file, k.reason);

  struct Tally {
    int compared = 0, agree = 0, listed = 0, differ = 0;
  };
  std::map<std::string, Tally> by_group;
  Tally all;
  int forced = 0, left_out = 0;
  std::string unexpected, now_agree, listed_shown, left_out_names;
  std::set<std::string_view> seen;
  for (const auto& r : corpus().files()) {
    if (r.read == "no") {
      ++left_out;
      if (!r.file.starts_with("variants/not_dicom/")) left_out_names += " " + r.file;
      continue;
    }
    if (r.read == "forced") ++forced;
    // Every file made from the generator's own patient carries its name, ID and UIDs (only those cut before
    // Patient ID do not): where pydicom finds none, the generator broke, and agreeing on nothing proves nothing.
    const bool generated = r.file.starts_with("variants/") && !r.file.starts_with("variants/ts/") &&
                           !r.file.starts_with("variants/nopreamble/") && !r.file.starts_with("variants/not_dicom/");
    if (generated && !r.file.starts_with("variants/boundary/ends_before_id")) {
      for (const char* field : {"patient_id", "study_uid", "series_uid", "sop_instance_uid", "modality"})
        EXPECT_FALSE(r.values.at(field).empty()) << r.file << ": pydicom read no " << field;
    }
    seen.insert(r.file);
    auto& group = by_group[group_of(r.file)];
    ++all.compared, ++group.compared;
    const std::string diff = difference(r);
    const auto known = listed.find(r.file);
    if (diff.empty()) {
      ++all.agree, ++group.agree;
      if (known != listed.end()) now_agree += "  " + r.file + "\n";
    } else if (known != listed.end()) {
      ++all.listed, ++group.listed;
      listed_shown += r.file + " (" + std::string(known->second) + ")\n" + diff;
    } else {
      ++all.differ, ++group.differ;
      unexpected += r.file + (r.read == "forced" ? " (pydicom reads it when forced)" : "") + "\n" + diff;
    }
  }

  std::printf(
      "dicom differential: %d files compared (%d read by pydicom only when forced, %d it cannot read left "
      "out): %d agree, %d differ as listed, %d differ unexpectedly\n",
      all.compared, forced, left_out, all.agree, all.listed, all.differ);
  for (const auto& [name, t] : by_group)
    std::printf("  %-22s %4d compared, %4d agree, %3d listed, %3d differ\n", name.c_str(), t.compared, t.agree,
                t.listed, t.differ);
  std::printf("left out besides the files made not to be DICOM:%s\n", left_out_names.c_str());
  if (!listed_shown.empty()) std::printf("known differences:\n%s", listed_shown.c_str());

  EXPECT_TRUE(unexpected.empty()) << "facts that differ from pydicom's (fix the reader, or list the file with the "
                                     "reason the host's value is right):\n"
                                  << unexpected;
  EXPECT_TRUE(now_agree.empty()) << "listed files that now agree with pydicom (take them off the list):\n" << now_agree;
  for (const auto& [file, reason] : listed)
    EXPECT_TRUE(seen.contains(file)) << "listed file not among those pydicom reads: " << file;
}

std::string answer_text(const dicom::FactsAnswer& a) {
  if (!a) return "unreadable: " + a.error();
  if (!*a) return "not DICOM";
  std::string out;
  for (const auto& [field, value] : host_values(**a)) out += field + "=" + shown(value) + " ";
  return out + ((**a).index ? "index" : "");
}

// The facts command reads a drop's files as a batch, opening and reading ahead of the parse: every file of the
// corpus, DICOM or not, must get the answer it gets read alone.
TEST_F(DicomDifferential, ABatchAnswersEachFileAsItsOwnRead) {
  std::vector<std::string> paths;
  for (const auto& r : corpus().files()) paths.push_back(r.path);
  const auto batch = dicom::read_facts_all(paths);
  ASSERT_EQ(batch.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto alone = dicom::read_facts(paths[i]);
    EXPECT_EQ(answer_text(batch[i]), answer_text(alone)) << corpus().files()[i].file;
  }
}

// Every file pydicom reads, with a preamble or without one (a bare data set, implicit VR included), is DICOM by
// its content; a DICOMDIR is the export's index.
TEST_F(DicomDifferential, SniffsWhatPydicomReads) {
  int sniffed = 0;
  for (const auto& r : corpus().files()) {
    if (r.read == "no") continue;
    ++sniffed;
    const auto kind = dicom::sniff_file(r.path);
    ASSERT_TRUE(kind.has_value()) << r.file << ": " << kind.error();
    const auto expected = r.kind == "index" ? dicom::Kind::index : dicom::Kind::dicom;
    EXPECT_EQ(*kind, expected) << r.file << (r.preamble ? "" : " (no preamble)") << ": sniffed as "
                               << static_cast<int>(*kind);
  }
  std::printf("dicom sniffing: %d files pydicom reads\n", sniffed);
}

// Documents, photos, archives, scans and programs found beside an export, and pydicom's own text files.
TEST_F(DicomDifferential, OtherFilesAreNotDicom) {
  int checked = 0;
  for (const auto& r : corpus().files()) {
    const bool made = r.file.starts_with("variants/not_dicom/");
    const bool text = r.read == "no" && !r.file.ends_with(".dcm");
    if (!made && !text) continue;
    ++checked;
    const auto kind = dicom::sniff_file(r.path);
    ASSERT_TRUE(kind.has_value()) << r.file << ": " << kind.error();
    EXPECT_EQ(*kind, dicom::Kind::not_dicom) << r.file;
    const auto facts = dicom::read_facts(r.path);
    ASSERT_TRUE(facts.has_value()) << r.file << ": " << facts.error();
    EXPECT_FALSE(facts->has_value()) << r.file << ": read as DICOM, Patient's Name " << shown((**facts).patient_name);
  }
  std::printf("dicom sniffing: %d files that are not DICOM\n", checked);
  EXPECT_GE(checked, 11);
}

}  // namespace
