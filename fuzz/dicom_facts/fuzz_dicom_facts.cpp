// The DICOM facts reader and the sniffing of a file's content: any bytes a drop, a pick or a watched folder
// may hold. Each input is read from memory, as a file and as a batch of one, and sniffed both ways; the answers
// must agree, a file read as DICOM must sniff as DICOM, and the texts decoded by the file's character set (the
// name and its groups, Patient ID) must be UTF-8 whatever bytes the file holds: the page matches them to its
// patient. (UIDs, Modality and the SOP class are taken as they stand; a file that holds other bytes there is not
// valid DICOM.)
//
// The seeds in corpus/ are small files of the differential test (tests/dicom): pydicom's nested_priv_SQ.dcm,
// ExplVR_BigEndNoMeta.dcm, dicomdirtests/DICOMDIR-empty.dcm and TINY_ALPHA's IM000000, and make_variants.py's
// charset/ir87_implicit, ir149, ir13_ir87_bigendian, ir144_misspelt_dash, ir192_mixed,
// private/block_8k_deflated, sequence_small_undefined_length_implicit, charset/default_ascii converted with
// `dcmconv +tg` (GE's private syntax) and charset/ir100 with `dcmconv -F +ti` (no preamble, implicit VR), and
// boundary/id_at_8k_implicit (Patient ID starting at 8 KiB, past the first reads).
// element_longer_than_file is an input this target found: an element whose length claims 2.9 GB in a file of
// 709 bytes, for which DCMTK asked that much memory of the allocator.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dicom/dicom.hpp"
#include "fuzz_support.hpp"

using namespace tarnwick;

namespace {

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > s.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += length;
  }
  return true;
}

void check_facts(const dicom::Facts& f) {
  const std::pair<const char*, const std::string*> texts[] = {{"patient_name", &f.patient_name},
                                                              {"alphabetic", &f.name_groups.alphabetic},
                                                              {"ideographic", &f.name_groups.ideographic},
                                                              {"phonetic", &f.name_groups.phonetic},
                                                              {"patient_id", &f.patient_id}};
  for (const auto& [field, text] : texts) {
    if (!is_utf8(*text)) std::fprintf(stderr, "not UTF-8: %s (%zu bytes)\n", field, text->size());
    FUZZ_CHECK(is_utf8(*text));
  }
  FUZZ_CHECK(f.index == (f.media_storage_sop_class == dicom::media_directory_class));
}

bool same(const dicom::Facts& a, const dicom::Facts& b) {
  return a.patient_name == b.patient_name && a.name_groups == b.name_groups && a.patient_id == b.patient_id &&
         a.study_uid == b.study_uid && a.series_uid == b.series_uid && a.sop_instance_uid == b.sop_instance_uid &&
         a.modality == b.modality && a.media_storage_sop_class == b.media_storage_sop_class && a.index == b.index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  const std::string path = (fuzz::scratch().path() / "IMG00001").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }

  const auto in_memory = dicom::read_facts_from_bytes(input);
  const auto from_file = dicom::read_facts(path);
  FUZZ_CHECK(in_memory.has_value() == from_file.has_value());
  if (in_memory && from_file) {
    FUZZ_CHECK(in_memory->has_value() == from_file->has_value());
    if (*in_memory && *from_file && !same(**in_memory, **from_file)) {
      const auto& a = **in_memory;
      const auto& b = **from_file;
      std::fprintf(
          stderr,
          "from memory: name \"%s\" id \"%s\" series \"%s\"; from the file: name \"%s\" id \"%s\" series \"%s\"\n",
          a.patient_name.c_str(), a.patient_id.c_str(), a.series_uid.c_str(), b.patient_name.c_str(),
          b.patient_id.c_str(), b.series_uid.c_str());
      FUZZ_CHECK(same(a, b));
    }
  }
  if (!from_file) FUZZ_CHECK(!from_file.error().empty());  // the user is told why
  // A drop's files are read as a batch: the same answer.
  const auto batch = dicom::read_facts_all(std::vector<std::string>{path});
  FUZZ_CHECK(batch.size() == 1 && batch[0].has_value() == from_file.has_value());
  if (batch[0] && from_file) {
    FUZZ_CHECK(batch[0]->has_value() == from_file->has_value());
    if (*batch[0] && *from_file) FUZZ_CHECK(same(**batch[0], **from_file));
  }

  const dicom::Kind kind = dicom::sniff_bytes(input);
  // The rule needs the first 4 KiB at most: more of the file changes nothing.
  if (input.size() > 4096) FUZZ_CHECK(dicom::sniff_bytes(input.substr(0, 4096)) == kind);
  const auto sniffed = dicom::sniff_file(path);
  FUZZ_CHECK(sniffed.has_value() && *sniffed == kind);
  if (from_file && *from_file) {
    check_facts(**from_file);
    FUZZ_CHECK(kind != dicom::Kind::not_dicom);
  }
  return 0;
}
