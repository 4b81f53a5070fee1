// Draws Brackwen's logo, a pixel-art quill on a rounded near-black square, and writes it as an
// RGBA PNG of SIZE x SIZE pixels (default 256, at least 32). Run at build time:
// quill_logo_writer <output.png> [SIZE].
//
// The picture is drawn on a 32 x 32 grid of cells, each 8 x 8 pixels at the default size, in the
// theme's colours: a green feather with an ink shaft and notches, a pink nib writing a pink line.
// Other sizes give each pixel the colour of the cell it falls in.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <string_view>

#include <zlib.h>

#include "base/error.h"
#include "platform/files.h"

namespace brackwen {
namespace {

constexpr int kCells = 32;
constexpr int kDefaultSize = 256;

struct Rgba {
  std::uint8_t r, g, b, a;
};

constexpr Rgba kClear{0, 0, 0, 0};
constexpr Rgba kInk{0x05, 0x07, 0x06, 0xFF};
constexpr Rgba kSquare{0x09, 0x0C, 0x0B, 0xFF};
constexpr Rgba kGreen{0x39, 0xFF, 0x88, 0xFF};
constexpr Rgba kPink{0xFF, 0x2E, 0x88, 0xFF};

// The square's corners are rounded on the cell grid, so the edge stays pixel-art.
bool inside_square(double x, double y) {
  constexpr double kRadius = 4.0;
  const double cx = std::clamp(x, kRadius, kCells - kRadius);
  const double cy = std::clamp(y, kRadius, kCells - kRadius);
  return std::hypot(x - cx, y - cy) <= kRadius;
}

// Position of a point along the feather's axis (0 at the tip, 1 where the nib begins) and its
// signed distance from that axis, in cells.
struct AxisPoint {
  double along;
  double across;
};

AxisPoint on_axis(double x, double y) {
  constexpr double kTipX = 26.0, kTipY = 4.0, kNibX = 10.0, kNibY = 21.0;
  const double dx = kNibX - kTipX, dy = kNibY - kTipY;
  const double length = std::hypot(dx, dy);
  const double px = x - kTipX, py = y - kTipY;
  return {(px * dx + py * dy) / (length * length), (px * dy - py * dx) / length};
}

// The vane is widest a third of the way down and tapers to both ends.
double vane_half_width(double along) {
  if (along < 0.0 || along > 1.0) return -1.0;
  return 4.6 * std::pow(std::sin(std::numbers::pi * along), 0.7) * (1.15 - 0.35 * along);
}

Rgba cell_colour(int cell_x, int cell_y) {
  const double x = cell_x + 0.5, y = cell_y + 0.5;
  if (!inside_square(x, y)) return kClear;
  const AxisPoint p = on_axis(x, y);
  const double half_width = vane_half_width(p.along);
  const bool on_shaft = std::abs(p.across) < 0.55;
  if (half_width > 0.0 && std::abs(p.across) <= half_width) {
    if (on_shaft) return kInk;
    // Notches cut into the outer edge of the vane, as barbs that have parted.
    const bool near_edge = std::abs(p.across) > half_width - 1.3;
    const bool notch = static_cast<int>(std::floor(p.along * 11.0)) % 3 == 1;
    if (near_edge && notch && p.across > 0.0) return kSquare;
    return kGreen;
  }
  if (on_shaft && p.along > 1.0 && p.along < 1.3) return kPink;
  // The line the quill writes, ending in a drop of ink.
  if (cell_y == 26 && cell_x >= 9 && cell_x <= 25) return kPink;
  if ((cell_x == 27 && cell_y == 26) || (cell_x == 6 && (cell_y == 24 || cell_y == 25))) return kPink;
  return kSquare;
}

void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void append_chunk(std::string& out, std::string_view type, std::string_view data) {
  append_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.append(type);
  out.append(data);
  const auto* bytes = reinterpret_cast<const Bytef*>(out.data() + start);
  append_u32(out, static_cast<std::uint32_t>(crc32(0L, bytes, static_cast<uInt>(out.size() - start))));
}

// The picture's scan lines, each led by filter type 0 (none), as PNG's image data expects.
std::string scan_lines(int size) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(size) * (size * 4 + 1));
  for (int y = 0; y < size; ++y) {
    raw.push_back('\0');
    for (int x = 0; x < size; ++x) {
      const Rgba c = cell_colour(x * kCells / size, y * kCells / size);
      raw.append({static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b), static_cast<char>(c.a)});
    }
  }
  return raw;
}

// Returns the whole PNG file, or an error when compression fails.
Result<std::string> encode_logo(int size) {
  const std::string raw = scan_lines(size);
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  const int code = compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                             reinterpret_cast<const Bytef*>(raw.data()), raw.size(), Z_BEST_COMPRESSION);
  if (code != Z_OK) return fail("compressing the logo (zlib error {})", code);
  packed.resize(packed_size);

  std::string header;
  append_u32(header, static_cast<std::uint32_t>(size));
  append_u32(header, static_cast<std::uint32_t>(size));
  header.append({8, 6, 0, 0, 0});  // 8 bits per channel, RGBA, deflate, no filter set, no interlace

  std::string png("\x89PNG\r\n\x1a\n", 8);
  append_chunk(png, "IHDR", header);
  append_chunk(png, "IDAT", packed);
  append_chunk(png, "IEND", "");
  return png;
}

}  // namespace
}  // namespace brackwen

int main(int argc, char** argv) {
  int size = brackwen::kDefaultSize;
  if (argc == 3) size = std::atoi(argv[2]);
  if (argc < 2 || argc > 3 || size < brackwen::kCells || size > 4096) {
    std::fputs("usage: quill_logo_writer <output.png> [SIZE from 32 to 4096]\n", stderr);
    return 2;
  }
  const std::filesystem::path output = argv[1];
  const auto png = brackwen::encode_logo(size);
  if (!png) {
    std::fprintf(stderr, "%s\n", png.error().full_text().c_str());
    return 1;
  }
  if (auto written = brackwen::write_file(output, *png); !written) {
    std::fprintf(stderr, "writing %s: %s\n", output.c_str(), written.error().full_text().c_str());
    return 1;
  }
  return 0;
}
