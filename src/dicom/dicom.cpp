#include "dicom/dicom.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "dcmtk/config/osconfig.h"  // first, as DCMTK's headers require
#include "dcmtk/dcmdata/dcbytstr.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcdict.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcistrma.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/oflog/oflog.h"
#include "dicom/charset.hpp"
#include "dicom/reader.hpp"
#include "file_grants/access.hpp"
#include "file_grants/file_texts.hpp"

namespace tarnwick::dicom {
namespace {

// Enough for the rule of sniff_bytes, and for the whole header of most files in one read.
constexpr std::size_t sniff_length = 4096;
constexpr std::size_t first_read = 64u << 10;
constexpr std::size_t largest_read = 1u << 20;

// The last element the facts need is Series Instance UID (0020,000E). DCMTK stops before the element it is
// given, so it is given the next possible tag: the parse ends right after Series Instance UID, wherever that
// lies, and never reaches pixel data.
const DcmTagKey stop_after_series_uid(0x0020, 0x000F);

// The elements the facts are made of.
const std::array<DcmTagKey, 8> needed{
    DCM_SpecificCharacterSet, DCM_SOPClassUID, DCM_SOPInstanceUID,   DCM_Modality,
    DCM_PatientName,          DCM_PatientID,   DCM_StudyInstanceUID, DCM_SeriesInstanceUID};

std::uint16_t u16(std::string_view b, std::size_t at, bool little) {
  const auto lo = static_cast<unsigned char>(b[at + (little ? 0 : 1)]);
  const auto hi = static_cast<unsigned char>(b[at + (little ? 1 : 0)]);
  return static_cast<std::uint16_t>(lo | (hi << 8));
}

std::uint32_t u32(std::string_view b, std::size_t at, bool little) {
  return little ? u16(b, at, true) | (std::uint32_t{u16(b, at + 2, true)} << 16)
                : (std::uint32_t{u16(b, at, false)} << 16) | u16(b, at + 2, false);
}

bool is_vr(std::string_view vr) {
  static constexpr std::array<std::string_view, 34> vrs{
      "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO", "LT", "OB", "OD", "OF", "OL", "OV",
      "OW", "PN", "SH", "SL", "SQ", "SS", "ST", "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
  return std::find(vrs.begin(), vrs.end(), vr) != vrs.end();
}

bool long_length_vr(std::string_view vr) {
  static constexpr std::array<std::string_view, 12> vrs{"OB", "OD", "OF", "OL", "OV", "OW",
                                                        "SQ", "SV", "UC", "UN", "UR", "UT"};
  return std::find(vrs.begin(), vrs.end(), vr) != vrs.end();
}

// Whether `head` starts with a data set encoded as `little`/`is_explicit` says: the first element of group
// 0002, 0004 or 0008 (meta information, a directory, or the identification module, with which every data set
// without a preamble begins), then elements in ascending order whose lengths fit the file, until the head or
// the file ends or an element of undefined length starts.
bool starts_data_set(std::string_view head, bool whole, bool little, bool is_explicit) {
  std::size_t at = 0;
  std::uint32_t last = 0;
  int elements = 0;
  while (at + 8 <= head.size()) {
    const std::uint16_t group = u16(head, at, little), element = u16(head, at + 2, little);
    const std::uint32_t tag = (std::uint32_t{group} << 16) | element;
    if (elements == 0 && group != 0x0002 && group != 0x0004 && group != 0x0008) return false;
    if (elements > 0 && tag <= last) return false;
    std::uint64_t length;
    std::size_t header;
    if (is_explicit) {
      const std::string_view vr = head.substr(at + 4, 2);
      if (!is_vr(vr)) return false;
      if (long_length_vr(vr)) {
        if (at + 12 > head.size()) break;
        length = u32(head, at + 8, little);
        header = 12;
      } else {
        length = u16(head, at + 6, little);
        header = 8;
      }
    } else {
      length = u32(head, at + 4, little);
      header = 8;
    }
    ++elements;
    last = tag;
    if (length == 0xFFFFFFFF) return true;
    at += header + length;
    if (elements >= 3) return true;
  }
  if (at > head.size()) return elements >= 2 || !whole;  // a long value the head does not hold
  return elements >= 1 && (elements >= 2 || at == head.size());
}

// Walks the meta information starting at `at` (explicit little endian, always), handing `seen` each element's
// number and value until it answers true. Answers where the group ends, or npos when `b` does not hold all of
// it (or `seen` stopped the walk).
template <typename Seen>
std::size_t walk_meta(std::string_view b, std::size_t at, Seen seen) {
  while (at + 8 <= b.size() && u16(b, at, true) == 0x0002) {
    const std::uint16_t element = u16(b, at + 2, true);
    const std::string_view vr = b.substr(at + 4, 2);
    std::uint64_t length;
    std::size_t header = 8;
    if (long_length_vr(vr)) {
      if (at + 12 > b.size()) return std::string_view::npos;
      length = u32(b, at + 8, true);
      header = 12;
    } else {
      length = u16(b, at + 6, true);
    }
    if (length == 0xFFFFFFFF || at + header + length > b.size()) return std::string_view::npos;
    if (seen(element, b.substr(at + header, static_cast<std::size_t>(length)))) return std::string_view::npos;
    at += header + static_cast<std::size_t>(length);
  }
  return at + 8 <= b.size() ? at : std::string_view::npos;
}

// Where the meta information starting at `at` ends, or npos when `b` does not hold all of it.
std::size_t meta_end(std::string_view b, std::size_t at) {
  return walk_meta(b, at, [](std::uint16_t, std::string_view) { return false; });
}

// The value of (0002,0002) in the meta information starting at `at`.
std::string media_storage_class(std::string_view b, std::size_t at) {
  std::string value;
  walk_meta(b, at, [&](std::uint16_t element, std::string_view bytes) {
    if (element != 0x0002) return false;
    value = std::string(bytes);
    while (!value.empty() && (value.back() == '\0' || value.back() == ' ')) value.pop_back();
    return true;
  });
  return value;
}

Kind sniff_head(std::string_view head, bool whole) {
  std::size_t meta = std::string_view::npos;
  if (head.size() >= 132 && head.substr(128, 4) == "DICM") {
    meta = 132;
  } else if (!(starts_data_set(head, whole, true, true) || starts_data_set(head, whole, true, false) ||
               starts_data_set(head, whole, false, true))) {
    return Kind::not_dicom;
  } else if (u16(head, 0, true) == 0x0002) {
    meta = 0;
  }
  if (meta != std::string_view::npos && media_storage_class(head, meta) == media_directory_class) return Kind::index;
  return Kind::dicom;
}

// DCMTK's view of a watched file: bytes are fetched on a reader thread in growing pieces, and once a read fails or
// stalls the stream ends with an error, so the parse returns instead of waiting.
class WatchedProducer final : public DcmProducer {
 public:
  explicit WatchedProducer(WatchedFile& file) : file_(file), window_(file.first_bytes()) {}

  OFBool good() const override { return failure_.empty(); }
  OFCondition status() const override {
    return failure_.empty() ? EC_Normal : makeOFCondition(OFM_dcmdata, 1, OF_error, failure_.c_str());
  }
  OFBool eos() override { return !failure_.empty() || at_ >= file_.size(); }
  offile_off_t avail() override { return eos() ? 0 : static_cast<offile_off_t>(file_.size() - at_); }

  offile_off_t read(void* buf, offile_off_t buflen) override {
    auto* out = static_cast<char*>(buf);
    offile_off_t done = 0;
    while (done < buflen && !eos()) {
      if (at_ < window_start_ || at_ >= window_start_ + window_.size()) {
        if (!fetch(static_cast<std::size_t>(buflen - done))) break;
      }
      const std::size_t from = static_cast<std::size_t>(at_ - window_start_);
      const std::size_t n = std::min(window_.size() - from, static_cast<std::size_t>(buflen - done));
      std::memcpy(out + done, window_.data() + from, n);
      done += static_cast<offile_off_t>(n);
      at_ += n;
    }
    return done;
  }

  offile_off_t skip(offile_off_t skiplen) override {
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(skiplen), avail());
    at_ += n;
    return static_cast<offile_off_t>(n);
  }

  void putback(offile_off_t num) override { at_ -= std::min<std::uint64_t>(static_cast<std::uint64_t>(num), at_); }

  const std::string& failure() const { return failure_; }

 private:
  bool fetch(std::size_t wanted) {
    next_read_ = std::min(next_read_ * 2, largest_read);
    auto bytes = file_.read(at_, std::max(wanted, next_read_));
    if (!bytes) {
      failure_ = bytes.error();
      return false;
    }
    if (bytes->empty()) {
      failure_ = file_grants::changed_text;  // shorter than when it was opened
      return false;
    }
    window_ = std::move(*bytes);
    window_start_ = at_;
    return true;
  }

  WatchedFile& file_;
  std::string window_;
  std::uint64_t window_start_ = 0, at_ = 0;
  std::size_t next_read_ = first_read;
  std::string failure_;
};

// What a value left on disk would be read from later: nothing. Without a factory DCMTK reads every value it
// parses at once, and allocates whatever length an element claims (a damaged file can claim gigabytes); with
// one, a value longer than the read limit is skipped, and only asked for if someone reads it. The facts need
// only short values, well under the limit, so a value skipped is never one of them: were it asked for, it
// reads as empty.
class NoBytes final : public DcmProducer {
 public:
  OFBool good() const override { return OFFalse; }
  OFCondition status() const override { return EC_InvalidStream; }
  OFBool eos() override { return OFTrue; }
  offile_off_t avail() override { return 0; }
  offile_off_t read(void*, offile_off_t) override { return 0; }
  offile_off_t skip(offile_off_t) override { return 0; }
  void putback(offile_off_t) override {}
};

struct NoBytesHolder {
  NoBytes producer;
};

class NoBytesStream final : private NoBytesHolder, public DcmInputStream {
 public:
  NoBytesStream() : DcmInputStream(&producer) {}
  DcmInputStreamFactory* newFactory() const override { return nullptr; }
};

class NoBytesFactory final : public DcmInputStreamFactory {
 public:
  DcmInputStream* create() const override { return new NoBytesStream(); }
  DcmInputStreamFactory* clone() const override { return new NoBytesFactory(); }
  DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }
};

class WatchedStream final : public DcmInputStream {
 public:
  explicit WatchedStream(WatchedProducer* producer) : DcmInputStream(producer) {}
  DcmInputStreamFactory* newFactory() const override { return new NoBytesFactory(); }
};

// Values longer than this are skipped, not read (see NoBytesFactory). Names, IDs and UIDs are at most 64 bytes
// a value; the limit leaves room for the oddest file that still means something.
constexpr Uint32 longest_value_read = 64 * 1024;

// The raw bytes of a top-level element, its padding left for the decoding to strip.
std::optional<std::string> raw_value(DcmItem& item, const DcmTagKey& key) {
  DcmElement* element = nullptr;
  if (item.findAndGetElement(key, element, OFFalse).bad() || element == nullptr) return std::nullopt;
  if (auto* text = dynamic_cast<DcmByteString*>(element)) {
    char* value = nullptr;
    Uint32 length = 0;
    if (text->getString(value, length).good() && value != nullptr) return std::string(value, length);
    return std::string();
  }
  Uint8* bytes = nullptr;
  if (element->getUint8Array(bytes).good() && bytes != nullptr) {
    return std::string(reinterpret_cast<const char*>(bytes), element->getLength());
  }
  return std::string();
}

std::string trimmed(std::string value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
  return value;
}

// Patient's Name as pydicom gives it: padding stripped, each value's groups decoded; a value with several names
// (never valid for this element, but written) keeps them apart with "\".
void decode_name(const CharacterSets& sets, std::string value, Facts& facts) {
  value = trimmed(std::move(value));
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const auto slash = value.find('\\', start);
    const std::string_view one =
        std::string_view(value).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const auto groups = sets.person_name_groups(one);
    std::string whole;
    for (std::size_t i = 0; i < groups.size(); ++i) whole += (i ? "=" : "") + groups[i];
    if (first) {
      facts.patient_name = whole;
      if (!groups.empty()) facts.name_groups.alphabetic = groups[0];
      if (groups.size() > 1) facts.name_groups.ideographic = groups[1];
      if (groups.size() > 2) facts.name_groups.phonetic = groups[2];
    } else {
      facts.patient_name += "\\" + whole;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

void quiet_dcmtk() {
  // DCMTK logs every stop before a tag, and every oddity of a file, as a warning on stderr; the answers say what
  // matters.
  static std::once_flag once;
  std::call_once(once, [] { OFLog::getLogger("dcmtk").setLogLevel(OFLogger::OFF_LOG_LEVEL); });
}

std::expected<std::optional<Facts>, std::string> parse(WatchedFile& file) {
  const std::string& head = file.first_bytes();
  const Kind kind = sniff_head(head, head.size() == file.size());
  if (kind == Kind::not_dicom) return std::nullopt;
  if (kind == Kind::index) {
    Facts facts;
    facts.index = true;
    facts.media_storage_sop_class = std::string(media_directory_class);
    return facts;
  }
  if (!dictionary_loaded()) return std::unexpected("DICOM files cannot be read: DCMTK's data dictionary is missing");
  quiet_dcmtk();

  WatchedProducer producer(file);
  // Some writers name an explicit transfer syntax in the meta header (a compressed one, often) and write the data
  // set in implicit VR. DCMTK believes the header there, and other readers look at the bytes: when the data set
  // reads as implicit little endian and not as explicit, it is read as what it is.
  const std::size_t data_at =
      head.size() >= 132 && head.substr(128, 4) == "DICM" ? meta_end(head, 132) : std::string_view::npos;
  const bool whole = head.size() == file.size();
  const bool implicit_behind_header = data_at != std::string_view::npos &&
                                      !starts_data_set(head.substr(data_at), whole, true, true) &&
                                      starts_data_set(head.substr(data_at), whole, true, false);
  WatchedStream stream(&producer);
  DcmFileFormat format;
  DcmObject* read_into = &format;
  if (implicit_behind_header) {
    producer.skip(static_cast<offile_off_t>(data_at));
    read_into = format.getDataset();
  }
  read_into->transferInit();
  const OFCondition read =
      implicit_behind_header
          ? format.getDataset()->readUntilTag(stream, EXS_LittleEndianImplicit, EGL_noChange, longest_value_read,
                                              stop_after_series_uid)
          : format.readUntilTag(stream, EXS_Unknown, EGL_noChange, longest_value_read, stop_after_series_uid);
  DcmDataset& data = *format.getDataset();
  // A file cut short after the elements needed still gives them, as other readers do; one cut inside one of
  // them (its value not read whole: asked before the transfer ends), or that DCMTK cannot parse at all, is
  // unreadable.
  const bool cut_inside = read.bad() && std::any_of(needed.begin(), needed.end(), [&](const DcmTagKey& key) {
                            DcmElement* element = nullptr;
                            return data.findAndGetElement(key, element, OFFalse).good() && element != nullptr &&
                                   element->transferState() != ERW_ready;
                          });
  read_into->transferEnd();
  if (!producer.failure().empty()) return std::unexpected(producer.failure());
  if (cut_inside) return std::unexpected("The DICOM header could not be read: the file ends inside it");
  if (read.bad() && data.card() == 0) {
    return std::unexpected(std::string("The DICOM header could not be read: ") + read.text());
  }

  Facts facts;
  const CharacterSets sets(raw_value(data, DCM_SpecificCharacterSet).value_or(""));
  if (auto name = raw_value(data, DCM_PatientName)) decode_name(sets, std::move(*name), facts);
  if (auto id = raw_value(data, DCM_PatientID)) facts.patient_id = sets.text(*id);
  facts.study_uid = trimmed(raw_value(data, DCM_StudyInstanceUID).value_or(""));
  facts.series_uid = trimmed(raw_value(data, DCM_SeriesInstanceUID).value_or(""));
  facts.sop_instance_uid = trimmed(raw_value(data, DCM_SOPInstanceUID).value_or(""));
  facts.modality = trimmed(raw_value(data, DCM_Modality).value_or(""));
  facts.media_storage_sop_class =
      implicit_behind_header ? media_storage_class(head, 132)
                             : trimmed(raw_value(*format.getMetaInfo(), DCM_MediaStorageSOPClassUID).value_or(""));
  if (facts.media_storage_sop_class.empty())
    facts.media_storage_sop_class = trimmed(raw_value(data, DCM_SOPClassUID).value_or(""));
  facts.index = facts.media_storage_sop_class == media_directory_class;
  return facts;
}

Opener path_opener(const std::string& path) {
  return [path]() -> std::expected<int, std::string> {
    file_grants::pass_gate(file_grants::Access::read, path);
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno == EACCES ? file_grants::unreadable_text : file_grants::not_found_text);
    return fd;
  };
}

}  // namespace

Kind sniff_bytes(std::string_view head) { return sniff_head(head, head.size() < sniff_length); }

std::expected<Kind, std::string> sniff(const Opener& open, const ReadOptions& options) {
  auto file = WatchedFile::open(open, options.gate_path, sniff_length, options.stall_limit);
  if (!file) return std::unexpected(file.error());
  return sniff_head(file->first_bytes(), file->first_bytes().size() == file->size());
}

std::expected<Kind, std::string> sniff_file(const std::string& path, const ReadOptions& options) {
  auto file = WatchedFile::open(path_opener(path), path, sniff_length, options.stall_limit);
  if (!file) return std::unexpected(file.error());
  return sniff_head(file->first_bytes(), file->first_bytes().size() == file->size());
}

std::expected<std::optional<Facts>, std::string> read_facts(const Opener& open, const ReadOptions& options) {
  auto file = WatchedFile::open(open, options.gate_path, first_read, options.stall_limit);
  if (!file) return std::unexpected(file.error());
  return parse(*file);
}

std::expected<std::optional<Facts>, std::string> read_facts(const std::string& path, const ReadOptions& options) {
  auto file = WatchedFile::open(path_opener(path), path, first_read, options.stall_limit);
  if (!file) return std::unexpected(file.error());
  return parse(*file);
}

std::vector<FactsAnswer> read_facts_all(const std::vector<Source>& files, const ReadOptions& options) {
  std::vector<WatchedBatch::Source> sources;
  sources.reserve(files.size());
  for (const auto& file : files) sources.push_back({file.open, file.gate_path});
  WatchedBatch batch(std::move(sources), first_read, options.stall_limit);
  std::vector<FactsAnswer> answers;
  answers.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto file = batch.next();
    answers.push_back(file ? parse(*file) : FactsAnswer(std::unexpected(file.error())));
  }
  return answers;
}

std::vector<FactsAnswer> read_facts_all(const std::vector<std::string>& paths, const ReadOptions& options) {
  std::vector<Source> files;
  files.reserve(paths.size());
  for (const auto& path : paths) files.push_back({path_opener(path), path});
  return read_facts_all(files, options);
}

std::expected<std::optional<Facts>, std::string> read_facts_from_bytes(std::string_view bytes) {
  const Opener in_memory = [bytes]() -> std::expected<int, std::string> {
    const int fd = ::memfd_create("dicom", MFD_CLOEXEC);
    if (fd < 0) return std::unexpected(file_grants::unreadable_text);
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        ::close(fd);
        return std::unexpected(file_grants::unreadable_text);
      }
      done += static_cast<std::size_t>(n);
    }
    return fd;
  };
  return read_facts(in_memory);
}

bool dictionary_loaded() {
  // The first look loads it (from the files DCMDICTPATH names, or DCMTK's installed dicom.dic).
  static const bool loaded = dcmDataDict.isDictionaryLoaded();
  return loaded;
}

}  // namespace tarnwick::dicom
