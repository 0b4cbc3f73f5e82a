#include "sample_files.hpp"

#include "pixbuf_handles.hpp"
#include "thumbnails.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace demo::samples {
namespace {

// Components run from 0 to 1; channel turns them into bytes.
struct Colour {
  double r, g, b;
};

// Each pair holds the light colour first and the dark one second, the order in which photo unpacks
// them.
constexpr std::array<std::pair<Colour, Colour>, 6> palettes{{
    {{0.93, 0.78, 0.74}, {0.55, 0.22, 0.25}},
    {{0.95, 0.93, 0.88}, {0.78, 0.70, 0.58}},
    {{0.80, 0.88, 0.95}, {0.20, 0.35, 0.55}},
    {{0.90, 0.95, 0.90}, {0.30, 0.50, 0.35}},
    {{0.97, 0.90, 0.80}, {0.65, 0.40, 0.20}},
    {{0.85, 0.85, 0.90}, {0.35, 0.35, 0.45}},
}};

// Clamping comes first because grain can push a value past the end: 0.97 + 0.046 is 1.016, which
// would scale to 259 and wrap in a byte. A value of 0.5 gives 127.5 and rounds to 128.
std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// Low byte first, whatever the machine's own byte order: 0x1234 is written as 34 12.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
// The low half goes first, so 0x04034b50 comes out as 50 4b 03 04.
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// The reflected CRC-32 that ZIP requires, handled a byte at a time. The table is built once, on
// first use, and holds the result of eight single-bit steps for each byte value. The text
// "123456789" gives cbf43926, a handy check after any change.
std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (const unsigned char byte : data) c = table[(c ^ byte) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

}  // namespace

std::string photo(int width, int height, unsigned variant, const char* format) {
  PixbufHandle picture(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
  if (!picture) throw std::runtime_error("could not allocate a sample picture");
  const auto [light, dark] = palettes[variant % palettes.size()];
  const int stride = gdk_pixbuf_get_rowstride(picture.get());
  guchar* pixels = gdk_pixbuf_get_pixels(picture.get());
  // A row of rounded "teeth" over a vignetted background; the variant moves and sizes them.
  const int count = 3 + static_cast<int>(variant % 4);
  const double radius = 0.35 * width / count;
  std::vector<std::pair<double, double>> centres;
  centres.reserve(count);
  for (int i = 0; i < count; ++i) {
    centres.emplace_back(width * (i + 0.5) / count, height * (0.5 + 0.12 * std::sin(i + variant)));
  }
  for (int y = 0; y < height; ++y) {
    const double dy = (y - height / 2.0) / height;
    guchar* row = pixels + y * stride;
    for (int x = 0; x < width; ++x) {
      const double dx = (x - width / 2.0) / width;
      double t = std::min(std::sqrt(dx * dx + dy * dy) * 1.6, 1.0);
      for (const auto& [cx, cy] : centres) {
        const double ex = (x - cx) / radius;
        const double ey = (y - cy) / (radius * 1.4);
        const double d = ex * ex + ey * ey;
        if (d < 1.0) t = 0.08 + 0.25 * d;
      }
      const double grain = ((x * 31 + y * 17 + static_cast<int>(variant) * 7) % 13) / 260.0;
      guchar* p = row + x * 3;
      p[0] = channel(light.r * (1 - t) + dark.r * t + grain);
      p[1] = channel(light.g * (1 - t) + dark.g * t + grain);
      p[2] = channel(light.b * (1 - t) + dark.b * t + grain);
    }
  }
  auto bytes = encode_pixbuf(picture.get(), format);
  if (!bytes) throw std::runtime_error("could not encode a sample picture");
  return *bytes;
}

std::string pdf(std::string_view title, std::string_view line) {
  auto escape = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  };
  const std::string content =
      "BT /F1 20 Tf 72 760 Td (" + escape(title) + ") Tj ET\nBT /F1 12 Tf 72 730 Td (" + escape(line) + ") Tj ET\n";
  const std::array<std::string, 5> objects{
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const auto xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const auto offset : offsets) {
    char entry[24];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Writes a box of w by d by h with one corner at the origin, as 6 sides of 2 triangles, 12 facets
// in all.
std::string stl(std::string_view solid_name, double w, double d, double h) {
  struct V {
    double x, y, z;
  };
  // Corners 0 to 3 go round the bottom and 4 to 7 lie directly above them; the face table below
  // relies on this numbering.
  const std::array<V, 8> c{{{0, 0, 0}, {w, 0, 0}, {w, d, 0}, {0, d, 0}, {0, 0, h}, {w, 0, h}, {w, d, h}, {0, d, h}}};
  // Two outward-facing triangles per side of the box, with the side's normal.
  const std::array<std::pair<V, std::array<int, 6>>, 6> faces{{
      {{0, 0, -1}, {0, 2, 1, 0, 3, 2}},
      {{0, 0, 1}, {4, 5, 6, 4, 6, 7}},
      {{0, -1, 0}, {0, 1, 5, 0, 5, 4}},
      {{1, 0, 0}, {1, 2, 6, 1, 6, 5}},
      {{0, 1, 0}, {2, 3, 7, 2, 7, 6}},
      {{-1, 0, 0}, {3, 0, 4, 3, 4, 7}},
  }};
  std::string out = "solid " + std::string(solid_name) + "\n";
  char line[128];
  for (const auto& [n, idx] : faces) {
    for (int t = 0; t < 2; ++t) {
      std::snprintf(line, sizeof line, "  facet normal %g %g %g\n    outer loop\n", n.x, n.y, n.z);
      out += line;
      for (int k = 0; k < 3; ++k) {
        // Each side lists six corner numbers, three per triangle, so the second triangle reads
        // positions 3 to 5.
        const V& v = c[static_cast<std::size_t>(idx[static_cast<std::size_t>(t * 3 + k)])];
        std::snprintf(line, sizeof line, "      vertex %g %g %g\n", v.x, v.y, v.z);
        out += line;
      }
      out += "    endloop\n  endfacet\n";
    }
  }
  out += "endsolid " + std::string(solid_name) + "\n";
  return out;
}

std::string dicom(std::string_view patient_name, std::string_view modality) {
  // Explicit VR little endian: tag, two-letter VR, 16-bit length for these VRs (32-bit after a reserved
  // field for OB), values padded to an even length.
  auto element = [](std::uint16_t group, std::uint16_t tag, std::string_view vr, std::string value, char pad) {
    if (value.size() % 2) value.push_back(pad);
    std::string out;
    put16(out, group);
    put16(out, tag);
    out += vr;
    if (vr == "OB") {
      put16(out, 0);
      put32(out, static_cast<std::uint32_t>(value.size()));
    } else {
      put16(out, static_cast<std::uint16_t>(value.size()));
    }
    return out + value;
  };
  const std::string sop_class = "1.2.840.10008.5.1.4.1.1.77.1.1";  // VL endoscopic image storage
  const std::string instance = "2.25.3141592653589793238462643383279";
  std::string meta = element(0x0002, 0x0001, "OB", std::string("\x00\x01", 2), '\0') +
                     element(0x0002, 0x0002, "UI", sop_class, '\0') + element(0x0002, 0x0003, "UI", instance, '\0') +
                     element(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1", '\0');
  std::string group_length;
  put32(group_length, static_cast<std::uint32_t>(meta.size()));
  std::string out(128, '\0');
  out += "DICM";
  out += element(0x0002, 0x0000, "UL", group_length, '\0');
  out += meta;
  out += element(0x0008, 0x0016, "UI", sop_class, '\0');
  out += element(0x0008, 0x0018, "UI", instance, '\0');
  out += element(0x0008, 0x0060, "CS", std::string(modality), ' ');
  out += element(0x0010, 0x0010, "PN", std::string(patient_name), ' ');
  return out;
}

// Stores the entries uncompressed in the order given. Each one adds a local header, name and data
// to `out` and a matching record to `directory`, which is appended at the end. Sizes and offsets
// are held in 32 bits, name lengths and the entry count in 16, so the input must stay within
// those.
std::string zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  std::string directory;
  constexpr std::uint16_t dos_time = 0x6000;  // 12:00
  // The year counts from 1980 in the top seven bits: 45 << 9 is 0x5A00, month 3 << 5 adds 0x60 and
  // day 5 completes 0x5A65.
  constexpr std::uint16_t dos_date = 0x5A65;  // 2025-03-05
  for (const auto& [name, data] : entries) {
    // Taken before the header is written, since the directory must point at its first byte. A
    // header is 30 bytes, so after an entry with a 5-byte name and 10 bytes of data the next
    // offset is 45.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto crc = crc32(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    put32(out, 0x04034b50);
    put16(out, 20);  // version needed
    put16(out, 0);   // flags
    put16(out, 0);   // stored
    put16(out, dos_time);
    put16(out, dos_date);
    put32(out, crc);
    // Compressed and uncompressed size, equal because the data is stored as it is.
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint16_t>(name.size()));
    put16(out, 0);
    out += name;
    out += data;

    put32(directory, 0x02014b50);
    put16(directory, 20);  // made by
    put16(directory, 20);  // version needed
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, dos_time);
    put16(directory, dos_date);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, static_cast<std::uint16_t>(name.size()));
    put16(directory, 0);  // extra
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, offset);
    directory += name;
  }
  // Measured before the directory is appended; the closing record needs this start together with
  // the directory's size.
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice, for this disk and for the whole archive, which are the same here.
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

std::string docx(std::string_view heading, std::string_view paragraph) {
  auto escape = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        default:
          out.push_back(c);
      }
    }
    return out;
  };
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  return zip({
      {"[Content_Types].xml",
       xml +
           R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
           R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
           R"(<Default Extension="xml" ContentType="application/xml"/>)"
           R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
           R"(</Types>)"},
      {"_rels/.rels",
       xml +
           R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
           R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
           R"(</Relationships>)"},
      {"word/document.xml",
       xml +
           R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
           R"(<w:p><w:r><w:rPr><w:b/><w:sz w:val="32"/></w:rPr><w:t>)" +
           escape(heading) + R"(</w:t></w:r></w:p><w:p><w:r><w:t>)" + escape(paragraph) +
           R"(</w:t></w:r></w:p></w:body></w:document>)"},
  });
}

}  // namespace demo::samples
