// Malformed, truncated and oversized file content: a clear engine code,
// never a crash, an over-read (checked under AddressSanitizer) or an
// allocation sized by the data alone.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "engine_calls.h"
#include "hvtesting/process_status.h"

namespace engine_test {
namespace {

struct Sample {
  const char* name;
  int format;
  int bpp;
};

std::vector<uint8_t> Encoded(const Sample& s) {
  int img = Import(Pattern(61, 47, s.bpp));
  std::vector<uint8_t> bytes = SaveMem(img, s.format);
  Delete(img);
  return bytes;
}

bool IsRefusal(int code) {
  return code == kEngineCorrupt || code == kEngineUnknownFormat || code == kEngineTooLarge || code == kEngineBadPage;
}

class BadInput : public ::testing::TestWithParam<Sample> {};

TEST_P(BadInput, TruncatedContentIsRefused) {
  std::vector<uint8_t> bytes = Encoded(GetParam());
  ASSERT_GT(bytes.size(), 64u);
  // Cuts inside the header or the pixel data (a PNG cut only in its final
  // IEND chunk still holds the whole picture).
  for (size_t cut : {size_t(1), size_t(3), size_t(16), bytes.size() / 4, bytes.size() / 2, bytes.size() * 3 / 4}) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + long(cut));
    int r = LoadMem(part);
    EXPECT_TRUE(IsRefusal(r)) << "cut at " << cut << " answered " << r;
    if (r > 0) Delete(r);
  }
}

TEST_P(BadInput, DamagedContentNeverCrashes) {
  std::vector<uint8_t> bytes = Encoded(GetParam());
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> damaged = bytes;
    int flips = 1 + int(rng() % 8);
    for (int i = 0; i < flips; ++i) damaged[rng() % damaged.size()] = uint8_t(rng());
    int r = LoadMem(damaged);
    if (r > 0) {
      // Damage the codec cannot see decodes to some picture, or is refused
      // when the pixels of a page read without decoding are first asked for.
      int w = 0, h = 0, bpp = 0;
      Op<BitmapInfoFn>(kOrdBitmapInfo)(r, &w, &h, &bpp);
      Delete(r);
    } else {
      EXPECT_LT(r, 0);
    }
    PageCountMem(damaged);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, BadInput,
                         ::testing::Values(Sample{"Bmp", kFormatBmp, 8}, Sample{"Dib", kFormatDib, 24},
                                           Sample{"Png", kFormatPng, 24}, Sample{"Jpeg", kFormatJpeg, 24},
                                           Sample{"Gif", kFormatGif, 8}, Sample{"TiffG4", kFormatTiffG4, 1},
                                           Sample{"TiffLzw", kFormatTiffLzw, 24},
                                           Sample{"TiffJpeg", kFormatTiffJpeg, 24}, Sample{"Fax", kFormatFax, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

TEST(BadInput, HeadersClaimingHugeImagesAreRefusedBeforeAllocating) {
  // BMP: 100000 x 100000 at 24 bits, with no rows behind the header.
  std::vector<uint8_t> bmp(54, 0);
  bmp[0] = 'B', bmp[1] = 'M';
  Put32(bmp, 10, 54);
  Put32(bmp, 14, 40);
  Put32(bmp, 18, 100000);
  Put32(bmp, 22, 100000);
  bmp[26] = 1, bmp[28] = 24;
  EXPECT_EQ(LoadMem(bmp), kEngineTooLarge);

  // PNG: an IHDR of 60000 x 60000 RGBA with a correct checksum.
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  uint8_t ihdr[13] = {0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60, 8, 6, 0, 0, 0};
  png.insert(png.end(), ihdr, ihdr + 13);
  uLong crc = crc32(crc32(0, png.data() + 12, 4), ihdr, 13);
  for (int i = 3; i >= 0; --i) png.push_back(uint8_t(crc >> (8 * i)));
  png.insert(png.end(), {0, 0, 0, 0, 'I', 'D', 'A', 'T'});  // where the header ends
  EXPECT_EQ(LoadMem(png), kEngineTooLarge);

  // GIF: a logical screen and image of 65535 x 65535.
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
                              ',', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 2, 2, 0x4C, 0x01, 0, ';'};
  EXPECT_EQ(LoadMem(gif), kEngineTooLarge);

  // A packed DIB whose colour table count is beyond its depth.
  std::vector<uint8_t> dib(40 + 1024, 0);
  Put32(dib, 0, 40);
  Put32(dib, 4, 4);
  Put32(dib, 8, 4);
  dib[12] = 1, dib[14] = 8;
  Put32(dib, 32, 100000);
  EXPECT_EQ(LoadMem(dib), kEngineCorrupt);
}

TEST(BadInput, ATiffStripReachingPastTheEndIsRefused) {
  // A Group 4 TIFF whose strip byte count claims more than the file holds,
  // as a file cut after its directory does.
  std::vector<uint8_t> tiff = Encoded(Sample{"TiffG4", kFormatTiffG4, 1});
  ASSERT_EQ(tiff[0], 'I');
  auto u16 = [&](size_t at) { return unsigned(tiff[at] | (tiff[at + 1] << 8)); };
  size_t ifd = tiff[4] | (tiff[5] << 8) | (tiff[6] << 16) | (size_t(tiff[7]) << 24);
  bool patched = false;
  for (unsigned i = 0; i < u16(ifd); ++i) {
    size_t e = ifd + 2 + 12 * i;
    if (u16(e) == 279) {  // StripByteCounts, one value held in the entry
      Put32(tiff, e + 8, uint32_t(tiff.size() * 4));
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  EXPECT_EQ(LoadMem(tiff), kEngineCorrupt);
}

TEST(BadInput, TheDecodedSizeLimitCanBeLowered) {
  std::vector<uint8_t> png = Encoded(Sample{"Png", kFormatPng, 24});
  hvraster_set_decode_limit(2000);  // 61 x 47 x 3 bytes do not fit
  EXPECT_EQ(LoadMem(png), kEngineTooLarge);
  hvraster_set_decode_limit(0);  // back to the default
  EXPECT_EQ(hvraster_decode_limit(), uint64_t(1) << 30);
  int r = LoadMem(png);
  EXPECT_GT(r, 0);
  Delete(r);
}

TEST(BadInput, DataThatIsNoImageAndNonGlobalMemory) {
  std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  EXPECT_EQ(LoadMem(text), kEngineUnknownFormat);
  EXPECT_EQ(PageCountMem(text), 0);
  // A pointer that is no global memory block has no known length.
  EXPECT_EQ(Op<DecompressMemFn>(kOrdDecompressMem)(text.data(), 0), kEngineBadArgument);
  EXPECT_EQ(Op<DecompressMemFn>(kOrdDecompressMem)(nullptr, 0), kEngineBadArgument);
  EXPECT_EQ(Op<ImportBitmapFn>(kOrdImportBitmap)(nullptr), kEngineBadArgument);
}

}  // namespace
}  // namespace engine_test

namespace engine_test {
namespace {

struct Decoding {
  int answer;
  long grewKb;  // peak resident memory during the decode, beyond the start
};

// Decodes in a child process of its own and measures how far its resident
// memory grew (the peak is reset first, so earlier tests do not count).
Decoding DecodeMeasured(const std::vector<uint8_t>& bytes) {
  int fds[2];
  if (::pipe(fds) != 0) return {0, -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) std::fputs("5", f), std::fclose(f);
    long before = hv::test::ProcessStatusKiB("VmRSS:");
    Decoding d{LoadMem(bytes), 0};
    d.grewKb = hv::test::ProcessStatusKiB("VmHWM:") - before;
    if (::write(fds[1], &d, sizeof d) != sizeof d) _exit(2);
    _exit(0);
  }
  ::close(fds[1]);
  Decoding d{0, -1};
  if (::read(fds[0], &d, sizeof d) != sizeof d) d = {0, -1};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return d;
}

void PutBe16(std::vector<uint8_t>& b, size_t at, unsigned v) { b[at] = uint8_t(v >> 8), b[at + 1] = uint8_t(v); }

// A file whose header declares a 20,000 x 20,000 picture (400 MB decoded,
// within the limit) that its few bytes of data cannot code.
std::vector<uint8_t> DeclaringFarMoreThanItHolds(int format) {
  if (format == kFormatGif) {
    // 35 bytes: screen and image of 20,000 x 20,000, two colours, 2 bytes
    // of LZW data.
    return {'G', 'I', 'F', '8', '9', 'a', 0x20, 0x4E, 0x20, 0x4E, 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
            ',', 0, 0, 0, 0, 0x20, 0x4E, 0x20, 0x4E, 0, 2, 2, 0x4C, 0x01, 0, ';'};
  }
  // A small grey JPEG of the engine's own whose frame header is made to
  // say 20,000 x 20,000, cut after its first few bytes of scan data.
  int img = Import(Pattern(16, 16, 8));
  std::vector<uint8_t> jpeg = SaveMem(img, kFormatJpeg);
  Delete(img);
  for (size_t i = 2; i + 9 < jpeg.size();) {
    unsigned marker = jpeg[i + 1], length = unsigned(jpeg[i + 2] << 8 | jpeg[i + 3]);
    if (marker == 0xC0) PutBe16(jpeg, i + 5, 20000), PutBe16(jpeg, i + 7, 20000);
    if (marker == 0xDA) {
      jpeg.resize(i + 2 + length + 4);
      break;
    }
    i += 2 + length;
  }
  return jpeg;
}

TEST(BadInput, DeclaredSizesTheDataCannotHoldAreRefusedBeforeAllocating) {
  for (int format : {kFormatGif, kFormatJpeg}) {
    std::vector<uint8_t> bytes = DeclaringFarMoreThanItHolds(format);
    Decoding d = DecodeMeasured(bytes);
    EXPECT_TRUE(IsRefusal(d.answer)) << format << " answered " << d.answer;
    EXPECT_GE(d.grewKb, 0) << format;
    EXPECT_LT(d.grewKb, 64 * 1024) << format << ": " << bytes.size() << " bytes cost " << d.grewKb << " KB";
  }
}

std::vector<uint8_t> PngChunk(const char* type, const std::vector<uint8_t>& body, uint32_t declared) {
  std::vector<uint8_t> c = {uint8_t(declared >> 24), uint8_t(declared >> 16), uint8_t(declared >> 8), uint8_t(declared)};
  for (int i = 0; i < 4; ++i) c.push_back(uint8_t(type[i]));
  c.insert(c.end(), body.begin(), body.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32(crc, body.data(), uInt(body.size()));
  for (int i = 3; i >= 0; --i) c.push_back(uint8_t(crc >> (8 * i)));
  return c;
}

TEST(BadInput, APngChunkBeyondTheChunkLimitEndsTheDecode) {
  // libpng only warns about a chunk beyond its limit and then allocates
  // what the chunk declares; the 65-byte form (a text chunk of 2 GB) is in
  // the fuzz corpus.  Here the chunk's bytes are really there, so without
  // the refusal the picture would decode.
  int img = Import(Pattern(8, 8, 8));
  std::vector<uint8_t> png = SaveMem(img, kFormatPng);
  Delete(img);
  ASSERT_GT(png.size(), 33u);
  std::vector<uint8_t> text((8u << 20) + 1, 'a');
  text[0] = 'k', text[1] = 0;  // keyword "k"
  std::vector<uint8_t> chunk = PngChunk("tEXt", text, uint32_t(text.size()));
  std::vector<uint8_t> big(png.begin(), png.begin() + 33);  // signature and header
  big.insert(big.end(), chunk.begin(), chunk.end());
  big.insert(big.end(), png.begin() + 33, png.end());
  EXPECT_EQ(LoadMem(big), kEngineCorrupt);
  // A text chunk within the limit is read past as before.
  text.resize(1000);
  chunk = PngChunk("tEXt", text, uint32_t(text.size()));
  std::vector<uint8_t> small(png.begin(), png.begin() + 33);
  small.insert(small.end(), chunk.begin(), chunk.end());
  small.insert(small.end(), png.begin() + 33, png.end());
  int r = LoadMem(small);
  EXPECT_GT(r, 0);
  if (r > 0) Delete(r);
}

}  // namespace
}  // namespace engine_test
