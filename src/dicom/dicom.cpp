#include "dicom/dicom.hpp"

namespace tarnwick::dicom {

std::expected<Kind, std::string> sniff_file(const std::string&, const ReadOptions&) { return Kind::not_dicom; }
std::expected<Kind, std::string> sniff(const Opener&, const ReadOptions&) { return Kind::not_dicom; }
Kind sniff_bytes(std::string_view) { return Kind::not_dicom; }

std::expected<std::optional<Facts>, std::string> read_facts(const std::string&, const ReadOptions&) {
  return std::nullopt;
}
std::expected<std::optional<Facts>, std::string> read_facts(const Opener&, const ReadOptions&) { return std::nullopt; }
std::expected<std::optional<Facts>, std::string> read_facts_from_bytes(std::string_view) { return std::nullopt; }

bool dictionary_loaded() { return false; }

}  // namespace tarnwick::dicom
