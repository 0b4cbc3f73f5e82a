// The DICOM facts reader on real files in a temporary directory: files written byte by byte here, and their
// variants made with DCMTK's own dcmconv (implicit VR, big endian, deflated, no preamble).
#include "dicom/dicom.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "file_grants/access.hpp"
#include "file_grants/folder_walk.hpp"
#include "file_grants/grants.hpp"
#include "file_grants/module.hpp"

namespace fs = std::filesystem;
using namespace tarnwick;
using dicom::Facts;
using dicom::Kind;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "dicom-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write(const fs::path& file, const std::string& content) { std::ofstream(file, std::ios::binary) << content; }

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) {
  return le16(static_cast<std::uint16_t>(v & 0xFFFF)) + le16(static_cast<std::uint16_t>(v >> 16));
}

struct Element {
  std::uint16_t group, element;
  std::string vr, value;
};

std::string padded(const Element& e) {
  std::string value = e.value;
  if (value.size() % 2) value += e.vr == "UI" || e.vr == "OB" ? '\0' : ' ';
  return value;
}

// Explicit VR little endian, the encoding of the meta information and of most files.
std::string explicit_le(const std::vector<Element>& elements) {
  std::string out;
  for (const Element& e : elements) {
    const std::string value = padded(e);
    out += le16(e.group) + le16(e.element) + e.vr;
    if (e.vr == "OB" || e.vr == "OW" || e.vr == "SQ" || e.vr == "UN" || e.vr == "UT")
      out += le16(0) + le32(static_cast<std::uint32_t>(value.size()));
    else
      out += le16(static_cast<std::uint16_t>(value.size()));
    out += value;
  }
  return out;
}

std::string implicit_le(const std::vector<Element>& elements) {
  std::string out;
  for (const Element& e : elements) {
    const std::string value = padded(e);
    out += le16(e.group) + le16(e.element) + le32(static_cast<std::uint32_t>(value.size())) + value;
  }
  return out;
}

constexpr const char* ct_image = "1.2.840.10008.5.1.4.1.1.2";

// Preamble, "DICM" and the meta information for `transfer_syntax`, then `data_set` as it is encoded.
std::string part10(const std::string& transfer_syntax, const std::string& data_set,
                   const std::string& sop_class = ct_image) {
  const std::string meta = explicit_le({{0x0002, 0x0001, "OB", std::string("\0\1", 2)},
                                        {0x0002, 0x0002, "UI", sop_class},
                                        {0x0002, 0x0003, "UI", "1.2.3.4.5.6"},
                                        {0x0002, 0x0010, "UI", transfer_syntax}});
  return std::string(128, '\0') + "DICM" +
         explicit_le({{0x0002, 0x0000, "UL", le32(static_cast<std::uint32_t>(meta.size()))}}) + meta + data_set;
}

// A CT slice: the identification module, a private block of `private_bytes` before the patient module, the
// study and series, then `pixel_bytes` of pixel data.
std::vector<Element> slice(std::size_t private_bytes, std::size_t pixel_bytes,
                           const std::string& charset = "ISO_IR 100",
                           const std::string& name =
                               "GARC\xcd"
                               "A L\xd3PEZ^LUC\xcd"
                               "A",
                           const std::string& id = "TW-10703") {
  std::vector<Element> elements{
      {0x0008, 0x0005, "CS", charset},
      {0x0008, 0x0016, "UI", ct_image},
      {0x0008, 0x0018, "UI", "1.2.826.0.1.3680043.8.498.11"},
      {0x0008, 0x0060, "CS", "CT"},
  };
  if (private_bytes > 0) {
    elements.push_back({0x0009, 0x0010, "LO", "ACME 1.0"});
    elements.push_back({0x0009, 0x1001, "OB", std::string(private_bytes, 'P')});
  }
  elements.push_back({0x0010, 0x0010, "PN", name});
  elements.push_back({0x0010, 0x0020, "LO", id});
  elements.push_back({0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.8.498.1"});
  elements.push_back({0x0020, 0x000E, "UI", "1.2.826.0.1.3680043.8.498.1.1"});
  elements.push_back({0x0020, 0x0013, "IS", "7"});
  if (pixel_bytes > 0) elements.push_back({0x7FE0, 0x0010, "OW", std::string(pixel_bytes, 'X')});
  return elements;
}

void expect_slice_facts(const std::expected<std::optional<Facts>, std::string>& read, const std::string& what) {
  ASSERT_TRUE(read.has_value()) << what << ": " << read.error();
  ASSERT_TRUE(read->has_value()) << what << ": read as not DICOM";
  const Facts& f = **read;
  EXPECT_EQ(f.patient_name, "GARCÍA LÓPEZ^LUCÍA") << what;
  EXPECT_EQ(f.name_groups, (dicom::PersonName{"GARCÍA LÓPEZ^LUCÍA", "", ""})) << what;
  EXPECT_EQ(f.patient_id, "TW-10703") << what;
  EXPECT_EQ(f.sop_instance_uid, "1.2.826.0.1.3680043.8.498.11") << what;
  EXPECT_EQ(f.study_uid, "1.2.826.0.1.3680043.8.498.1") << what;
  EXPECT_EQ(f.series_uid, "1.2.826.0.1.3680043.8.498.1.1") << what;
  EXPECT_EQ(f.modality, "CT") << what;
  EXPECT_EQ(f.media_storage_sop_class, ct_image) << what;
  EXPECT_FALSE(f.index) << what;
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Reads of files named `name` block at the gate until release(), as on a share that stopped answering; every
// other touch is counted by name.
class Gate {
 public:
  explicit Gate(std::string hang = "") : state_(std::make_shared<State>()) {
    file_grants::set_access_gate(
        [state = state_, hang = std::move(hang)](file_grants::Access, const std::string& path) {
          std::unique_lock lock(state->lock);
          ++state->touches[fs::path(path).filename().string()];
          if (fs::path(path).filename() != hang) return;
          state->changed.wait(lock, [&] { return state->released; });
        });
  }
  ~Gate() {
    file_grants::set_access_gate({});
    release();
  }
  void release() {
    std::lock_guard lock(state_->lock);
    state_->released = true;
    state_->changed.notify_all();
  }
  int touches(const std::string& name) {
    std::lock_guard lock(state_->lock);
    return state_->touches[name];
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, int> touches;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

TEST(Dicom, DictionaryLoaded) { EXPECT_TRUE(dicom::dictionary_loaded()); }

// Every encoding DCMTK reads gives the same facts, also with a private block longer than the first read
// before the patient module (the implicit VR case a parser that relies on a cut head gets wrong).
TEST(Dicom, ReadsEveryTransferSyntaxAndEveryUid) {
  TempDir dir;
  for (const std::size_t private_bytes : {std::size_t{0}, std::size_t{20} << 10, std::size_t{200} << 10}) {
    const std::string tag = std::to_string(private_bytes);
    const fs::path base = dir / ("base-" + tag);
    write(base, part10("1.2.840.10008.1.2.1", explicit_le(slice(private_bytes, 64 << 10))));
    expect_slice_facts(dicom::read_facts(base.string()), "explicit little endian " + tag);
    for (const auto& [variant, options] : std::vector<std::pair<std::string, std::string>>{
             {"implicit", "+ti"},
             {"big-endian", "+tb"},
             {"deflated", "+td"},
             {"implicit-no-preamble", "+ti -F"},
             {"explicit-no-preamble", "+te -F"},
             {"big-endian-no-preamble", "+tb -F"},
         }) {
      std::string name = variant;
      name.append("-").append(tag);
      const fs::path file = dir / name;
      std::string command = "dcmconv ";
      command.append(options).append(" ").append(base.string()).append(" ").append(file.string());
      ASSERT_EQ(run(command), 0) << variant;
      expect_slice_facts(dicom::read_facts(file.string()), name);
      EXPECT_EQ(dicom::sniff_file(file.string()), Kind::dicom) << variant;
    }
    // GE's private syntax: implicit VR little endian (its pixel data big endian).
    const fs::path ge = dir / ("ge-" + tag);
    write(ge, part10("1.2.840.113619.5.2", implicit_le(slice(private_bytes, 4096))));
    expect_slice_facts(dicom::read_facts(ge.string()), "GE private " + tag);
  }
  // A batch reads them all alike, in order.
  std::vector<std::string> all;
  for (const auto& entry : fs::directory_iterator(dir / "")) all.push_back(entry.path().string());
  const auto answers = dicom::read_facts_all(all);
  ASSERT_EQ(answers.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) expect_slice_facts(answers[i], "in a batch: " + all[i]);
}

// The parse ends right after Series Instance UID: what follows is never looked at, not even an element that
// claims more bytes than the file has, and a slice's pixel data is never read.
TEST(Dicom, StopsRightAfterSeriesInstanceUid) {
  TempDir dir;
  auto elements = slice(20 << 10, 0);
  elements.pop_back();  // Instance Number, replaced by an element that could never be read
  std::string bytes =
      part10("1.2.840.10008.1.2", implicit_le(elements)) + le16(0x0020) + le16(0x0010) + le32(0x7FFFFFF0);
  write(dir / "junk-after-series", bytes);
  expect_slice_facts(dicom::read_facts((dir / "junk-after-series").string()), "junk after the series");

  write(dir / "IMG00001", part10("1.2.840.10008.1.2.1", explicit_le(slice(20 << 10, 512 << 10))));
  Gate gate;
  expect_slice_facts(dicom::read_facts((dir / "IMG00001").string()), "a 512 KiB slice");
  EXPECT_EQ(gate.touches("IMG00001"), 2);  // the open, and the one read that holds the whole header
}

TEST(Dicom, DecodesNamesInEveryCharacterSetAsPydicomDoes) {
  struct Case {
    const char* charset;
    std::string value;
    std::string name;
  };
  const std::vector<Case> cases{
      // ISO 2022 with JIS X 0208 (IR 87) in the ideographic and phonetic groups
      {"\\ISO 2022 IR 87", "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B=\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B",
       "Yamada^Tarou=山田^太郎=やまだ^たろう"},
      // half-width katakana (IR 13) first, JIS X 0208 after an escape, back to JIS X 0201 with ESC ( J
      {"ISO 2022 IR 13\\ISO 2022 IR 87",
       "\xd4\xcf\xc0\xde^\xc0\xdb\xb3=\x1b$B;3ED\x1b(J^\x1b$BB@O:\x1b(J=\x1b$B%d%^%@\x1b(J^\x1b$B%?%m%&\x1b(J",
       "ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=ヤマダ^タロウ"},
      {"ISO_IR 13", "\xd4\xcf\xc0\xde^\xc0\xdb\xb3", "ﾔﾏﾀﾞ^ﾀﾛｳ"},
      // Korean (IR 149): each escape lasts to the next "^"
      {"\\ISO 2022 IR 149",
       "Hong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd4\xd7=\x1b$)C\xc8\xab^\x1b$)C\xb1\xe6\xb5\xbf",
       "Hong^Gildong=洪^吉洞=홍^길동"},
      // JIS X 0212 (IR 159)
      {"\\ISO 2022 IR 159", "Hong^Gildong=\x1b$(D\x30\x21\x1b(B^\x1b$(D\x30\x22\x1b(B", "Hong^Gildong=丂^丄"},
      // Cyrillic, spelled right and in the usual wrong ways
      {"ISO_IR 144", "\xbb\xee\xda\xe1\xd5\xdc\xd1\xe3\xe0\xd3^\xb8\xd2\xd0\xdd", "Люксембург^Иван"},
      {"ISO-IR 144", "\xbb\xee\xda\xe1\xd5\xdc\xd1\xe3\xe0\xd3^\xb8\xd2\xd0\xdd", "Люксембург^Иван"},
      {"ISO 2022-IR 144\\ISO 2022 IR 100", "\xb8\xd2\xd0\xdd", "Иван"},
      {"ISO IR 100",
       "GARC\xcd"
       "A^ANA",
       "GARCÍA^ANA"},
      {"ISO_IR 126", "\xc4\xe9\xef\xed\xf5\xf3\xe9\xef\xf2", "Διονυσιος"},
      {"\\ISO 2022 IR 126", "Dionysios=\x1b-F\xc4\xe9\xef\xed\xf5\xf3\xe9\xef\xf2", "Dionysios=Διονυσιος"},
      {"ISO_IR 192",
       "Luc\xc3\xad"
       "a Garc\xc3\xad"
       "a",
       "Lucía García"},
      // a stand-alone set ignores what follows it
      {"ISO_IR 192\\ISO 2022 IR 87", "\xc3\x9cnal^Zo\xc3\xab", "Ünal^Zoë"},
      {"GB18030", "Wang^XiaoDong=\xcd\xf5^\xd0\xa1\xb6\xab", "Wang^XiaoDong=王^小东"},
      // no character set: the default repertoire, read as Latin-1 for the bytes beyond it
      {"", "M\xfcller^J\xfcrgen", "Müller^Jürgen"},
      // an escape to a set the file does not declare is left as it is
      {"ISO_IR 100", "SMITH^ANNA\x1b$Bxx", "SMITH^ANNA\x1b$Bxx"},
      // trailing empty groups and padding go
      {"ISO_IR 100", "SMITH^ANNA==  ", "SMITH^ANNA"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::vector<Element> elements{{0x0008, 0x0005, "CS", c.charset},
                                  {0x0008, 0x0018, "UI", "1.2.3"},
                                  {0x0010, 0x0010, "PN", c.value},
                                  {0x0010, 0x0020, "LO", c.value.substr(0, c.value.find('^'))}};
    const std::string data = explicit_le(elements);
    write(dir / "name.dcm", part10("1.2.840.10008.1.2.1", data));
    const auto read = dicom::read_facts((dir / "name.dcm").string());
    ASSERT_TRUE(read && *read) << c.charset << " " << c.name;
    EXPECT_EQ((*read)->patient_name, c.name) << c.charset;
    const std::string alphabetic = c.name.substr(0, c.name.find('='));
    EXPECT_EQ((*read)->name_groups.alphabetic, alphabetic) << c.charset;
    EXPECT_EQ((*read)->patient_id, c.name.substr(0, c.name.find('^'))) << c.charset;
  }
}

TEST(Dicom, KnowsDicomByItsContentAndAnExportsIndexByItsClass) {
  TempDir dir;
  const std::string image = part10("1.2.840.10008.1.2.1", explicit_le(slice(0, 0)));
  const std::string index =
      part10("1.2.840.10008.1.2.1",
             explicit_le({{0x0004, 0x1130, "CS", "EXPORT"},
                          {0x0004, 0x1220, "SQ", std::string("\xfe\xff\x00\xe0\x00\x00\x00\x00", 8)}}),
             "1.2.840.10008.1.3.10");
  struct Case {
    std::string name, bytes;
    Kind kind;
  };
  for (const Case& c : std::vector<Case>{
           {"IMG00001", image, Kind::dicom},
           {"1.2.840.113619.2.55.3.604688119.968.1249921557.320", implicit_le(slice(0, 0)), Kind::dicom},
           {"INDEX", index, Kind::index},
           {"notes.txt", "Referral for a cone beam scan of the lower jaw.\n", Kind::not_dicom},
           {"AUTORUN.INF", "[autorun]\r\nopen=VIEWER\\viewer.exe\r\n", Kind::not_dicom},
           {"report.pdf", "%PDF-1.7\n" + std::string(4000, ' '), Kind::not_dicom},
           {"empty", "", Kind::not_dicom},
           {"cut-preamble", std::string(130, '\0'), Kind::not_dicom},
           {"zeros", std::string(8192, '\0'), Kind::not_dicom},
       }) {
    write(dir / c.name, c.bytes);
    EXPECT_EQ(dicom::sniff_file((dir / c.name).string()), c.kind) << c.name;
    EXPECT_EQ(dicom::sniff_bytes(c.bytes), c.kind) << c.name;
    const auto read = dicom::read_facts((dir / c.name).string());
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_EQ(read->has_value(), c.kind != Kind::not_dicom) << c.name;
    if (*read) {
      EXPECT_EQ((*read)->index, c.kind == Kind::index) << c.name;
    }
  }
  EXPECT_EQ(dicom::read_facts((dir / "absent").string()), std::unexpected(std::string("File not found")));
  const auto from_memory = dicom::read_facts_from_bytes(part10("1.2.840.10008.1.2.1", explicit_le(slice(0, 0))));
  expect_slice_facts(from_memory, "from memory");
}

TEST(Dicom, AFileCutInsideItsHeaderIsUnreadable) {
  TempDir dir;
  const std::string whole = part10("1.2.840.10008.1.2.1", explicit_le(slice(0, 0)));
  const std::size_t name = whole.find("GARC");
  struct Case {
    std::string what, bytes;
    bool readable;
  };
  for (const Case& c : std::vector<Case>{{"inside the name", whole.substr(0, name + 4), false},
                                         {"inside the series", whole.substr(0, whole.size() - 20), false},
                                         {"after the series", whole.substr(0, whole.size() - 4), true}}) {
    write(dir / "cut.dcm", c.bytes);
    const auto read = dicom::read_facts((dir / "cut.dcm").string());
    EXPECT_EQ(read.has_value(), c.readable) << c.what;
    if (!c.readable && !read) {
      EXPECT_EQ(read.error(), "The DICOM header could not be read: the file ends inside it") << c.what;
    }
  }
}

// A file on a share that stops answering fails after the stall limit, its open or its read alike; the reader
// thread it holds does not hold the next file.
TEST(Dicom, AStalledFileFailsAfterTheStallLimit) {
  TempDir dir;
  write(dir / "stalled.dcm", part10("1.2.840.10008.1.2.1", explicit_le(slice(200 << 10, 0))));
  write(dir / "fine.dcm", part10("1.2.840.10008.1.2.1", explicit_le(slice(0, 0))));
  Gate gate("stalled.dcm");
  const dicom::ReadOptions options{std::chrono::milliseconds(300), ""};
  for (int i = 0; i < 2; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const auto read = i == 0 ? dicom::read_facts((dir / "stalled.dcm").string(), options)
                             : std::expected<std::optional<Facts>, std::string>(
                                   std::unexpected(dicom::sniff_file((dir / "stalled.dcm").string(), options).error()));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(read, std::unexpected(std::string("File could not be read")));
    EXPECT_GE(took, options.stall_limit);
    EXPECT_LT(took, options.stall_limit + std::chrono::milliseconds(700));
  }
  expect_slice_facts(dicom::read_facts((dir / "fine.dcm").string(), options), "beside a stalled file");

  // In a batch the stalled file fails alone: the files after it, in its run of opens and after, are read.
  std::vector<std::string> batch(20, (dir / "fine.dcm").string());
  batch[3] = (dir / "stalled.dcm").string();
  const auto started = std::chrono::steady_clock::now();
  const auto answers = dicom::read_facts_all(batch, options);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(answers.size(), batch.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i == 3) {
      EXPECT_EQ(answers[i], std::unexpected(std::string("File could not be read")));
    } else {
      expect_slice_facts(answers[i], "batch file " + std::to_string(i));
    }
  }
  EXPECT_LT(took, options.stall_limit + std::chrono::milliseconds(700));
  gate.release();
}

// "dicom_facts": one entry per grant, in order, whatever each file is.
TEST(Dicom, TheBridgeCommandAnswersEveryGrantInOrder) {
  TempDir dir;
  write(dir / "IM000001", part10("1.2.840.10008.1.2.1", explicit_le(slice(0, 0))));
  write(dir / "notes.txt", "no DICOM here");
  auto table = std::make_shared<file_grants::GrantTable>();
  std::vector<std::string> ids;
  ids.reserve(3);
  const auto walked = file_grants::walk_dropped({(dir / "IM000001").string(), (dir / "notes.txt").string()});
  ASSERT_EQ(walked.files.size(), 2u);
  for (const auto& file : walked.files) ids.push_back(table->add(file.path, file.stamp));
  ids.push_back("0123456789abcdef0123456789abcdef");
  auto module = file_grants::make_module(table, std::chrono::milliseconds(1000));
  auto promise = std::make_shared<std::promise<bridge::Answer>>();
  auto answer = promise->get_future();
  bridge::Call call;
  call.name = "plugin:file_grants|dicom_facts";
  call.args = {{"ids", ids}};
  ASSERT_TRUE(
      module->handle("dicom_facts", call, {}, [promise](bridge::Answer a) { promise->set_value(std::move(a)); }));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answer.get().value, bridge::Json::parse(R"([
    {"kind": "dicom", "patientName": "GARCÍA LÓPEZ^LUCÍA",
     "nameGroups": {"alphabetic": "GARCÍA LÓPEZ^LUCÍA", "ideographic": "", "phonetic": ""},
     "patientId": "TW-10703", "studyUid": "1.2.826.0.1.3680043.8.498.1", "seriesUid": "1.2.826.0.1.3680043.8.498.1.1",
     "sopInstanceUid": "1.2.826.0.1.3680043.8.498.11", "modality": "CT", "index": false},
    {"kind": "not-dicom"},
    {"kind": "unreadable", "error": "Unknown file grant"}
  ])"));
}
