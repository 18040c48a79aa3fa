// SPDX-License-Identifier: MIT
// The interop tests' image helper: makes netpbm test images from code,
// compares two netpbm images pixel by pixel, and prints a Sun Raster header.
//
//   interop_pnm make FORMAT PATTERN WIDTH HEIGHT OUT
//   interop_pnm compare [--no-alpha] [--columns N] [--swap-rb] HAVE WANT
//   interop_pnm rashead FILE
//
// Exit status: 0 done (compare: same pixels), 1 pixels differ, 2 usage or
// file error.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tsraster/sunras.h>

namespace {

constexpr int kExitSame = 0;
constexpr int kExitDiffer = 1;
constexpr int kExitError = 2;

int fail(const std::string& message) {
  std::fprintf(stderr, "interop_pnm: %s\n", message.c_str());
  return kExitError;
}

// ---- Image model: 8-bit R, G, B, A per pixel, whatever the file held. ----

struct Rgba {
  uint8_t r, g, b, a;
};

struct Image {
  uint32_t width = 0, height = 0;
  bool has_alpha = false;
  std::string kind;  // what the file was, for messages: "P6 maxval 255"
  std::vector<Rgba> pixels;
  const Rgba& at(uint32_t x, uint32_t y) const { return pixels[size_t{y} * width + x]; }
};

// ---- Generator ----

// A fixed hash of a pixel position, for noise that does not depend on the
// order pixels are made in.
uint64_t hash_xy(uint32_t x, uint32_t y, uint64_t salt) {
  uint64_t z = (uint64_t{x} << 32 | y) ^ (salt * 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Grey levels of the flat areas: both ends, the byte-run escape 0x80 and its
// neighbours, so that runs and literals of the escape byte occur.
constexpr uint8_t kFlatGreys[16] = {0, 255, 0x80, 0x7F, 0x81, 1, 254, 64, 192, 0x80, 32, 224, 16, 100, 200, 0};

// Colour i of a 200-entry palette: no two entries alike, none grey-only, so a
// few-colour image stays colour-mapped (not 1-bit, not grey) in netpbm.
Rgba palette_colour(uint32_t i) {
  i %= 200;
  return {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>((i * 37 + 11) & 0xFF), 255};
}

// Which flat area (0 to 31) a pixel lies in: a 4 x 4 grid of blocks, cut by
// the diagonal, so edges run horizontally, vertically and at a slope.
uint32_t area_of(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  const uint32_t block = x * 4 / w + 4 * (y * 4 / h);
  const bool above = uint64_t{x} * h > uint64_t{y} * w;
  return block + (above ? 16 : 0);
}

// 0 to 255 along the image's diagonal.
uint8_t ramp(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  const uint32_t span = w + h - 2;
  return span == 0 ? 0 : static_cast<uint8_t>((x + y) * 255u / span);
}

// 4 x 4 ordered dither threshold, 8 to 248.
bool dither_on(uint8_t level, uint32_t x, uint32_t y) {
  static constexpr uint8_t kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  return level > kBayer[y % 4][x % 4] * 16 + 8;
}

enum class Pattern { kGradient, kNoise, kEdges };

// One pixel of the pattern as a level 0..255, for the one-channel formats.
uint8_t level_of(Pattern p, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  switch (p) {
    case Pattern::kGradient: return ramp(x, y, w, h);
    case Pattern::kNoise: return static_cast<uint8_t>(hash_xy(x, y, 1));
    case Pattern::kEdges: {
      const uint32_t area = area_of(x, y, w, h);
      return kFlatGreys[(area + 5 * (area / 16)) % 16];
    }
  }
  return 0;
}

// One pixel of the pattern in the given format:
//   pbm      black and white (P4)          pgm, pgm15  grey, maxval 255 or 15 (P5)
//   ppm      more than 256 colours where the image has room (P6)
//   ppm_few  at most 200 colours (P6)      ppm_two  two colours, neither black nor white (P6)
//   ppm_bw   black and white, as a PPM     ppm_one  one colour, whatever the pattern (P6)
//   pam_rgba as ppm, with alpha (P7 RGB_ALPHA)
Rgba pixel_of(const std::string& format, Pattern p, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  const auto grey = [](uint8_t v) { return Rgba{v, v, v, 255}; };
  const uint8_t level = level_of(p, x, y, w, h);
  if (format == "ppm_one") return Rgba{200, 30, 60, 255};
  if (format == "pbm" || format == "ppm_bw" || format == "ppm_two") {
    bool ink = false;
    if (p == Pattern::kGradient) ink = dither_on(level, x, y);
    if (p == Pattern::kNoise) ink = level & 1;
    if (p == Pattern::kEdges) ink = (area_of(x, y, w, h) * 5 / 3) & 1;
    if (format == "ppm_two") return ink ? Rgba{200, 30, 60, 255} : Rgba{20, 90, 220, 255};
    return grey(ink ? 0 : 255);
  }
  if (format == "pgm") return grey(level);
  if (format == "pgm15") return grey(static_cast<uint8_t>((level >> 4) * 17));
  if (format == "ppm_few") {
    if (p == Pattern::kGradient) return palette_colour(level * 199u / 255u);
    if (p == Pattern::kNoise) return palette_colour(static_cast<uint32_t>(hash_xy(x, y, 2) % 200));
    return palette_colour(area_of(x, y, w, h) * 6);
  }
  // "ppm" and "pam_rgba": more than 256 colours wherever the image has room.
  Rgba c{};
  if (p == Pattern::kGradient) {
    c = {static_cast<uint8_t>(w > 1 ? x * 255u / (w - 1) : 0), static_cast<uint8_t>(h > 1 ? y * 255u / (h - 1) : 0),
         static_cast<uint8_t>((3 * x + 5 * y) & 0xFF), static_cast<uint8_t>(255 - level)};
  } else if (p == Pattern::kNoise || (y & 1)) {
    // Flat areas alternate with rows of noise, which bring the colours.
    const uint64_t n = hash_xy(x, y, 3);
    c = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  } else {
    c = grey(level);
    c.a = kFlatGreys[(area_of(x, y, w, h) + 3) % 16];
  }
  if (format == "ppm") c.a = 255;
  return c;
}

bool parse_pattern(const std::string& s, Pattern* p) {
  if (s == "gradient") *p = Pattern::kGradient;
  else if (s == "noise") *p = Pattern::kNoise;
  else if (s == "edges") *p = Pattern::kEdges;
  else return false;
  return true;
}

bool parse_u32(const std::string& s, uint32_t* v) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  *v = static_cast<uint32_t>(std::stoul(s));
  return true;
}

int make(const std::vector<std::string>& a) {
  if (a.size() != 5) return fail("usage: make FORMAT PATTERN WIDTH HEIGHT OUT");
  const std::string& format = a[0];
  Pattern pattern;
  uint32_t w = 0, h = 0;
  if (!parse_pattern(a[1], &pattern)) return fail("unknown pattern '" + a[1] + "' (gradient, noise, edges)");
  if (!parse_u32(a[2], &w) || !parse_u32(a[3], &h) || w == 0 || h == 0 || w > 65535 || h > 65535)
    return fail("width and height must be 1 to 65535");
  struct Form { const char* format; int channels; const char* magic; uint32_t maxval; };  // PBM: no maxval
  static constexpr Form kForms[] = {
      {"pbm", 0, "P4", 0},      {"pgm", 1, "P5", 255},    {"pgm15", 1, "P5", 15},
      {"ppm", 3, "P6", 255},    {"ppm_few", 3, "P6", 255}, {"ppm_two", 3, "P6", 255},
      {"ppm_bw", 3, "P6", 255}, {"ppm_one", 3, "P6", 255}, {"pam_rgba", 4, "P7", 255}};
  const Form* form = nullptr;
  for (const Form& f : kForms)
    if (format == f.format) form = &f;
  if (form == nullptr)
    return fail("unknown format '" + format + "' (pbm, pgm, pgm15, ppm, ppm_few, ppm_two, ppm_bw, ppm_one, pam_rgba)");
  const int channels = form->channels;
  std::string header = std::string(form->magic) + "\n";
  if (channels == 4) {
    header += "WIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
              "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  } else {
    header += std::to_string(w) + " " + std::to_string(h) + "\n";
    if (form->maxval != 0) header += std::to_string(form->maxval) + "\n";
  }

  std::string out = header;
  std::vector<uint8_t> packed((w + 7) / 8);
  for (uint32_t y = 0; y < h; ++y) {
    std::fill(packed.begin(), packed.end(), 0);
    for (uint32_t x = 0; x < w; ++x) {
      const Rgba c = pixel_of(format, pattern, x, y, w, h);
      if (channels == 0) {
        if (c.r == 0) packed[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));  // PBM: 1 is black
      } else if (channels == 1) {
        out += static_cast<char>(format == "pgm15" ? c.r / 17 : c.r);
      } else {
        out += static_cast<char>(c.r);
        out += static_cast<char>(c.g);
        out += static_cast<char>(c.b);
        if (channels == 4) out += static_cast<char>(c.a);
      }
    }
    if (channels == 0) out.append(packed.begin(), packed.end());
  }
  std::ofstream f(a[4], std::ios::binary);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  return f.good() ? kExitSame : fail(a[4] + ": cannot write");
}

// ---- Reader: P1 to P7, maxval 1 to 65535 ----

class Tokens {
 public:
  explicit Tokens(const std::string& data) : d_(data) {}
  // The next whitespace-separated header token.
  std::string word() {
    skip_space();
    const size_t start = at_;
    while (at_ < d_.size() && !std::isspace(static_cast<unsigned char>(d_[at_]))) ++at_;
    return d_.substr(start, at_ - start);
  }
  bool number(uint32_t* v) { return parse_u32(word(), v); }
  // One plain PBM sample: they may be written without spaces between them.
  bool bit(uint32_t* v) {
    skip_space();
    if (at_ >= d_.size() || (d_[at_] != '0' && d_[at_] != '1')) return false;
    *v = static_cast<uint32_t>(d_[at_++] - '0');
    return true;
  }
  // Skips the one whitespace byte that ends a raw header.
  void end_header() { ++at_; }
  size_t position() const { return at_; }

 private:
  // Whitespace and # comments.
  void skip_space() {
    for (;;) {
      while (at_ < d_.size() && std::isspace(static_cast<unsigned char>(d_[at_]))) ++at_;
      if (at_ >= d_.size() || d_[at_] != '#') return;
      while (at_ < d_.size() && d_[at_] != '\n') ++at_;
    }
  }
  const std::string& d_;
  size_t at_ = 0;
};

uint8_t to8(uint32_t v, uint32_t maxval) { return static_cast<uint8_t>((uint64_t{v} * 255 + maxval / 2) / maxval); }

bool read_image(const std::string& path, Image* img, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return *error = path + ": cannot open", false;
  const std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Tokens t(d);
  const std::string magic = t.word();
  if (magic.size() != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '7')
    return *error = path + ": not a netpbm file", false;
  const int format = magic[1] - '0';
  uint32_t w = 0, h = 0, maxval = 1, depth = 0;
  std::string tupltype;
  if (format == 7) {
    for (std::string key = t.word(); key != "ENDHDR"; key = t.word()) {
      if (key.empty()) return *error = path + ": PAM header without ENDHDR", false;
      bool ok = true;
      if (key == "WIDTH") ok = t.number(&w);
      else if (key == "HEIGHT") ok = t.number(&h);
      else if (key == "DEPTH") ok = t.number(&depth);
      else if (key == "MAXVAL") ok = t.number(&maxval);
      else if (key == "TUPLTYPE") tupltype = t.word();
      if (!ok) return *error = path + ": bad PAM " + key, false;
    }
  } else {
    if (!t.number(&w) || !t.number(&h)) return *error = path + ": bad size", false;
    if (format != 1 && format != 4 && !t.number(&maxval)) return *error = path + ": bad maxval", false;
    depth = (format == 3 || format == 6) ? 3 : 1;
  }
  if (maxval == 0 || maxval > 65535 || depth == 0 || depth > 4 || w == 0 || h == 0)
    return *error = path + ": unsupported header", false;
  const bool bitmap = format == 1 || format == 4;  // 1 is black
  img->width = w;
  img->height = h;
  img->has_alpha = depth == 2 || depth == 4;
  img->kind = magic + (tupltype.empty() ? "" : " " + tupltype) + " maxval " + std::to_string(maxval);
  img->pixels.assign(size_t{w} * h, Rgba{0, 0, 0, 255});
  const bool plain = format <= 3;
  if (!plain) t.end_header();
  const size_t sample_bytes = maxval > 255 ? 2 : 1;
  size_t at = t.position();
  const auto raw = [&](uint32_t* v) {
    if (at + sample_bytes > d.size()) return false;
    *v = static_cast<uint8_t>(d[at]);
    if (sample_bytes == 2) *v = *v << 8 | static_cast<uint8_t>(d[at + 1]);
    at += sample_bytes;
    return true;
  };
  for (uint32_t y = 0; y < h; ++y) {
    const size_t row_start = at;
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t s[4] = {0, 0, 0, maxval};
      for (uint32_t c = 0; c < depth; ++c) {
        bool ok = false;
        if (format == 4) {
          ok = row_start + x / 8 < d.size();
          if (ok) s[c] = (static_cast<uint8_t>(d[row_start + x / 8]) >> (7 - x % 8)) & 1;
        } else if (format == 1) {
          ok = t.bit(&s[c]);
        } else if (plain) {
          ok = t.number(&s[c]);
        } else {
          ok = raw(&s[c]);
        }
        if (!ok || s[c] > maxval) return *error = path + ": pixel data short or out of range", false;
      }
      Rgba& p = img->pixels[size_t{y} * w + x];
      if (bitmap) {
        p.r = p.g = p.b = s[0] ? 0 : 255;
      } else if (depth <= 2) {
        p.r = p.g = p.b = to8(s[0], maxval);
        if (depth == 2) p.a = to8(s[1], maxval);
      } else {
        p = {to8(s[0], maxval), to8(s[1], maxval), to8(s[2], maxval), depth == 4 ? to8(s[3], maxval) : uint8_t{255}};
      }
    }
    if (format == 4) at = row_start + (w + 7) / 8;
  }
  return true;
}

std::string show(const Rgba& p, bool alpha) {
  char s[40];
  if (alpha) std::snprintf(s, sizeof s, "(%u,%u,%u,a%u)", p.r, p.g, p.b, p.a);
  else std::snprintf(s, sizeof s, "(%u,%u,%u)", p.r, p.g, p.b);
  return s;
}

int compare(const std::vector<std::string>& a) {
  bool use_alpha = true, swap_rb = false;
  uint32_t columns = UINT32_MAX;
  std::vector<std::string> files;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--no-alpha") use_alpha = false;
    else if (a[i] == "--swap-rb") swap_rb = true;
    else if (a[i] == "--columns" && i + 1 < a.size() && parse_u32(a[i + 1], &columns)) ++i;
    else files.push_back(a[i]);
  }
  if (files.size() != 2) return fail("usage: compare [--no-alpha] [--columns N] [--swap-rb] HAVE WANT");
  Image have, want;
  std::string error;
  if (!read_image(files[0], &have, &error) || !read_image(files[1], &want, &error)) return fail(error);
  if (have.width != want.width || have.height != want.height) {
    std::fprintf(stderr, "size differs: have %ux%u (%s), want %ux%u (%s)\n", have.width, have.height,
                 have.kind.c_str(), want.width, want.height, want.kind.c_str());
    return kExitDiffer;
  }
  if (swap_rb)
    for (Rgba& p : have.pixels) std::swap(p.r, p.b);
  const bool alpha = use_alpha && (have.has_alpha || want.has_alpha);
  uint64_t differ = 0;
  for (uint32_t y = 0; y < have.height; ++y) {
    for (uint32_t x = 0; x < have.width && x < columns; ++x) {
      const Rgba& p = have.at(x, y);
      const Rgba& q = want.at(x, y);
      if (p.r == q.r && p.g == q.g && p.b == q.b && (!alpha || p.a == q.a)) continue;
      if (++differ <= 5)
        std::fprintf(stderr, "pixel (%u,%u): have %s want %s\n", x, y, show(p, alpha).c_str(), show(q, alpha).c_str());
    }
  }
  if (differ == 0) return kExitSame;
  std::fprintf(stderr, "%llu of %llu pixels differ (have %s: %s; want %s: %s)\n",
               static_cast<unsigned long long>(differ), static_cast<unsigned long long>(uint64_t{have.width} * have.height),
               files[0].c_str(), have.kind.c_str(), files[1].c_str(), want.kind.c_str());
  return kExitDiffer;
}

// Prints "depth type maptype maplength" of a Sun Raster file (the low 16 bits
// of each field, big-endian).
int rashead(const std::vector<std::string>& a) {
  if (a.size() != 1) return fail("usage: rashead FILE");
  std::ifstream f(a[0], std::ios::binary);
  unsigned char h[32];
  if (!f.read(reinterpret_cast<char*>(h), sizeof h)) return fail(a[0] + ": shorter than a Sun Raster header");
  if (!std::equal(std::begin(sunras::kMagicBytes), std::end(sunras::kMagicBytes), h)) return fail(a[0] + ": no Sun Raster magic");
  const auto field = [&](int offset) { return h[offset + 2] << 8 | h[offset + 3]; };
  std::printf("%d %d %d %d\n", field(sunras::kDepthOffset), field(sunras::kTypeOffset), field(sunras::kMapTypeOffset),
              field(sunras::kMapLengthOffset));
  return kExitSame;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: interop_pnm make|compare|rashead ...");
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "make") return make(args);
  if (command == "compare") return compare(args);
  if (command == "rashead") return rashead(args);
  return fail("unknown command '" + command + "'");
}
