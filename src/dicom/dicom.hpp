// DICOM files read in the host with DCMTK: whether a file is DICOM at all (by its content, whatever its name),
// and the few facts of its header the page needs to match it to a patient and a series. Every read goes through
// the file gate and a reader thread watched for stalls (a file on a share that stops answering fails after the
// stall limit, the caller is never held longer); a read stops after Series Instance UID and never loads pixel
// data.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::dicom {

// index: Media Storage SOP Class 1.2.840.10008.1.3.10 (a DICOMDIR), whatever the file's name.
enum class Kind { not_dicom, dicom, index };

// One Person Name value split into its three component groups, each decoded to UTF-8 with its "^" kept.
struct PersonName {
  std::string alphabetic, ideographic, phonetic;
  bool operator==(const PersonName&) const = default;
};

struct Facts {
  // The whole decoded value: "=" between groups and "^" kept, as pydicom's str(PatientName) gives it.
  std::string patient_name;
  PersonName name_groups;
  std::string patient_id, study_uid, series_uid, sop_instance_uid, modality, media_storage_sop_class;
  // A DICOMDIR (the index of a media export): known from its meta information alone, so its other facts stay
  // empty and its directory records, however many, are not read.
  bool index = false;
};

// Media Storage SOP Class of a DICOMDIR.
inline constexpr std::string_view media_directory_class = "1.2.840.10008.1.3.10";

struct ReadOptions {
  // How long one open or read may go without returning before the file counts as unreadable.
  std::chrono::milliseconds stall_limit{60000};
  // The path the file's reads pass the file gate under, for a file given by an opener (which passes the gate for
  // its open itself); the path functions set it.
  std::string gate_path;
};

// Opens the file to read; called on a reader thread, so it may block as long as the file's mount does. Gives a
// descriptor, which the reader then owns, or a plain text saying why the file cannot be read.
using Opener = std::function<std::expected<int, std::string>()>;

// Whether the file is DICOM, by content, as DCMTK's own detection takes it: "DICM" at offset 128, or a data
// set without a preamble (implicit VR included). Reads only a few KiB. An error: the file could not be read.
std::expected<Kind, std::string> sniff_file(const std::string& path, const ReadOptions& options = {});
std::expected<Kind, std::string> sniff(const Opener& open, const ReadOptions& options = {});
// The same rule over the first bytes of a file (at least 4 KiB of it, or all of a shorter one).
Kind sniff_bytes(std::string_view head);

// nullopt: not DICOM. An error: the file could not be read, or is DICOM that DCMTK cannot parse, with a plain
// text for the user.
std::expected<std::optional<Facts>, std::string> read_facts(const std::string& path, const ReadOptions& options = {});
std::expected<std::optional<Facts>, std::string> read_facts(const Opener& open, const ReadOptions& options = {});
// One file of a batch: how to open it, and the path its reads pass the file gate under.
struct Source {
  Opener open;
  std::string gate_path;
};
using FactsAnswer = std::expected<std::optional<Facts>, std::string>;
// The facts of many files, in order, each answered on its own as read_facts answers it. The next few files are
// opened and their headers read ahead on reader threads while DCMTK parses one, so that a series costs about
// its parsing, not a wait for the disk and a hand-over between threads per file.
std::vector<FactsAnswer> read_facts_all(const std::vector<Source>& files, const ReadOptions& options = {});
std::vector<FactsAnswer> read_facts_all(const std::vector<std::string>& paths, const ReadOptions& options = {});

// The same over a whole file in memory (the fuzz target's way in).
std::expected<std::optional<Facts>, std::string> read_facts_from_bytes(std::string_view bytes);

// Whether DCMTK's data dictionary is loaded; without it no DICOM file can be read.
bool dictionary_loaded();

}  // namespace tarnwick::dicom
