#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Small but genuine files of each kind a clinic uploads, made on the spot so the demo data needs no
// downloads and every file opens in the program it is meant for.
namespace demo::samples {

// A clinical-looking picture (soft background, a few rounded shapes); `format` is "png" or "jpeg".
std::string photo(int width, int height, unsigned variant, const char* format);

// A one-page PDF with a title and one line of text.
std::string pdf(std::string_view title, std::string_view line);

// An ASCII STL model: a box of the given size in millimetres.
std::string stl(std::string_view solid_name, double width, double depth, double height);

// A DICOM Part 10 file with its preamble, meta header and a few patient and study attributes.
std::string dicom(std::string_view patient_name, std::string_view modality);

// A ZIP archive holding the given files, stored without compression.
std::string zip(const std::vector<std::pair<std::string, std::string>>& entries);

// A Word document (DOCX) with a heading and one paragraph.
std::string docx(std::string_view heading, std::string_view paragraph);

}  // namespace demo::samples
