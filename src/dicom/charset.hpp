// Text of a DICOM header decoded to UTF-8 under its Specific Character Set (0008,0005), by the rules pydicom
// follows (the reader the field compares against): the usual misspellings of the defined terms are read as
// meant, ISO 2022 escape sequences switch between the declared character sets, and a "^" (in a name) or a
// control character (in other text) returns a single-byte set to the first one. Bytes that do not decode are
// replaced, never dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::dicom {

// The character sets a value of Specific Character Set (its raw bytes, values split at "\") names, first one
// first; an empty or unknown term stands for the default repertoire.
class CharacterSets {
 public:
  explicit CharacterSets(std::string_view specific_character_set = {});
  const std::vector<std::string>& codecs() const { return codecs_; }

  // A Person Name value: its groups ("=" between them) decoded one by one, trailing empty groups dropped.
  std::vector<std::string> person_name_groups(std::string_view value) const;
  // Any other text (LO, SH, LT…).
  std::string text(std::string_view value) const;

 private:
  std::string decode(std::string_view value, std::string_view delimiters) const;
  std::vector<std::string> codecs_;
};

}  // namespace tarnwick::dicom
