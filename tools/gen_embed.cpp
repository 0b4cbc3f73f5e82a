// Build-time generator: embeds the interface's build output as Brotli-compressed byte arrays, decodes the
// window icon into raw RGBA, and embeds the page script and the file types table as strings, all as C++
// sources for the host.
#include <brotli/encode.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

static void write_bytes(std::ostream& out, const unsigned char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out << static_cast<unsigned>(data[i]) << ',';
    if (i % 32 == 31) out << '\n';
  }
}

static void write_if_changed(const fs::path& path, const std::string& text) {
  if (fs::exists(path) && read_file(path) == text) return;
  std::ofstream(path, std::ios::binary) << text;
}

static int gen_assets(const fs::path& dist, const fs::path& out_path) {
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(dist)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::ostringstream out;
  out << "// Generated from the interface build; do not edit.\n#include \"assets/table.hpp\"\n"
      << "namespace tarnwick::assets {\nnamespace {\n";
  std::vector<std::string> keys;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string plain = read_file(files[i]);
    size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    if (size == 0) size = plain.size() + 1024;
    std::vector<uint8_t> packed(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const uint8_t*>(plain.data()), &size, packed.data())) {
      std::cerr << "brotli failed for " << files[i] << "\n";
      return 1;
    }
    out << "const unsigned char data" << i << "[] = {\n";
    write_bytes(out, packed.data(), size);
    out << "};\n";
    keys.push_back("/" + fs::relative(files[i], dist).generic_string());
  }
  out << "const Entry entries[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "  {\"" << keys[i] << "\", data" << i << ", sizeof(data" << i << ")},\n";
  }
  out << "};\n}  // namespace\n"
      << "std::span<const Entry> table() { return {entries, " << files.size() << "}; }\n"
      << "}  // namespace tarnwick::assets\n";
  write_if_changed(out_path, out.str());
  return 0;
}

static int gen_icon(const fs::path& png_path, const fs::path& out_path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png_path.c_str())) {
    std::cerr << "cannot read " << png_path << ": " << image.message << "\n";
    return 1;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    std::cerr << "cannot decode " << png_path << ": " << image.message << "\n";
    return 1;
  }
  std::ostringstream out;
  out << "// Generated from " << png_path.filename().string() << "; do not edit.\n#pragma once\n"
      << "namespace tarnwick::context::icon_data {\n"
      << "inline constexpr unsigned width = " << image.width << ", height = " << image.height << ";\n"
      << "inline constexpr unsigned char rgba[] = {\n";
  write_bytes(out, rgba.data(), rgba.size());
  out << "};\n}  // namespace tarnwick::context::icon_data\n";
  write_if_changed(out_path, out.str());
  return 0;
}

// A text file as a string constant. Bytes outside printable ASCII, quotes and backslashes are written as
// three-digit octal escapes, which cannot run into the character after them; a question mark is escaped so
// that "??=" and the like are not read as trigraphs (the compiler warns about those even in C++23).
static int gen_string(const fs::path& text_path, const fs::path& out_path, const char* space, const char* name) {
  const std::string text = read_file(text_path);
  std::ostringstream out;
  out << "// Generated from " << text_path.filename().string() << "; do not edit.\n#pragma once\n"
      << "#include <string_view>\n"
      << "namespace " << space << " {\n"
      << "inline constexpr std::string_view " << name << " =\n    \"";
  for (const unsigned char c : text) {
    if (c == '?') {
      out << "\\?";
    } else if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out << c;
    } else {
      out << '\\' << static_cast<char>('0' + (c >> 6)) << static_cast<char>('0' + ((c >> 3) & 7))
          << static_cast<char>('0' + (c & 7));
    }
    if (c == '\n') out << "\"\n    \"";
  }
  out << "\";\n}  // namespace " << space << "\n";
  write_if_changed(out_path, out.str());
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: gen_embed assets <dist-dir> <out.cpp> | icon <png> <out.hpp> | script <js> <out.hpp>"
                 " | file-types <json> <out.hpp>\n";
    return 2;
  }
  try {
    std::string mode = argv[1];
    if (mode == "assets") return gen_assets(argv[2], argv[3]);
    if (mode == "icon") return gen_icon(argv[2], argv[3]);
    if (mode == "script") return gen_string(argv[2], argv[3], "tarnwick::shell", "page_script_source");
    // The file types shared with the page (ui/upload/fileTypes.json), read by the host at its first use.
    if (mode == "file-types") return gen_string(argv[2], argv[3], "tarnwick::file_grants", "file_types_json");
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cerr << "unknown mode\n";
  return 2;
}
