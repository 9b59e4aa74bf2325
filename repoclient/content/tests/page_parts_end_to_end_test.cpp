// Page images, thumbnails, page text and word locations through the page
// objects against the local engine: written, read back byte for byte, and
// refused without changing what is stored.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "byte_arrays.h"
#include "content/content_ids.h"
#include "content/page_image.h"
#include "content/page_text.h"
#include "content/word_locations.h"
#include "engine_content_fixture.h"
#include "globalmem.h"
#include "hvtesting/packed_dib.h"
#include "hvutf16.h"
#include "oaidl_typeinfo.h"
#include "rasterkit.h"

namespace repoclient::content::testing {
namespace {

// An image file of `format` made with the imaging library from a pattern
// of `bpp` bits per pixel.
std::string MakeImage(int width, int height, int bpp, int dpi, HVImageFormat format, int seed) {
  // The same resolution is given for both axes; the tests later compare the horizontal one with
  // what the stored image reports.
  hv::test::PackedDib dib(width, height, bpp, {}, dpi, dpi);
  dib.Fill([&](int x, int y) -> uint32_t {
    // Squares of 8 by 8 pixels: with seed 0 the square at the origin gives 0 % 3 = 0 and is 0,
    // while its right neighbour gives 1 and is 1.
    if (bpp == 1) return ((x / 8 + y / 8 + seed) % 3) == 0 ? 0u : 1u;
    // Three gradients packed into one value: pixel (2, 3) with seed 1 gives 15, 9 and 5, so
    // 0x0F0905. The masks keep a channel from spilling into the next one.
    return static_cast<uint32_t>(((x * 7 + seed) & 0xFF) << 16 | ((y * 3) & 0xFF) << 8 | ((x + y) & 0xFF));
  });
  HVImageHandle handle = 0;
  EXPECT_EQ(HVIMAGE_OK, HVImage_Create(&handle));
  EXPECT_EQ(HVIMAGE_OK, HVImage_ReadDIB(handle, dib.data(), 0));
  HGLOBAL memory = nullptr;
  int size = 0;
  EXPECT_EQ(HVIMAGE_OK, HVImage_WriteAllocMem(handle, &memory, &size, format, 80));
  // The bytes are copied while the memory is locked, because the block is unlocked and freed right
  // after.
  std::string bytes(static_cast<const char*>(GlobalLock(memory)), static_cast<size_t>(size));
  GlobalUnlock(memory);
  HVImage_DeallocMem(memory);
  HVImage_Destroy(handle);
  return bytes;
}

// Adds the way from a page to its image, text and word locations, with helpers that write and read
// them whole. PageAt starts again from the path on each call, so a check made through it does not
// lean on the objects that did the writing.
class PagePartsAgainstEngine : public ContentAgainstEngine {
 protected:
  // Page n of the document at `path`, read afresh from the engine.
  CComQIPtr<IHVPage> PageAt(const wchar_t* path, LONG n) {
    CComQIPtr<IHVDocumentPages> pages = PagesOf(Reload(path));
    CComPtr<IDispatch> page;
    EXPECT_EQ(S_OK, pages->get_Item(n, &page)) << n;
    return CComQIPtr<IHVPage>(page);
  }
  static CComQIPtr<IHVImage> ImageOf(IHVPage* page) {
    CComPtr<IDispatch> image;
    EXPECT_EQ(S_OK, page->get_Image(&image));
    return CComQIPtr<IHVImage>(image);
  }
  // Writes `bytes` as the page's image in chunks of `chunk` bytes.
  static HRESULT PutImage(IHVPage* page, const std::string& bytes, size_t chunk = 65536) {
    CComPtr<IDispatch> dispatch;
    HRESULT hr = ImageOf(page)->get_WriteStream(&dispatch);
    if (FAILED(hr)) return hr;
    CComQIPtr<IHVImageWriteStream> stream(dispatch);
    hr = stream->Open(static_cast<LONGLONG>(bytes.size()));
    // The first failed write ends the loop and its code is returned without a Close. substr
    // shortens the last chunk: 10 bytes in chunks of 3 go out as 3, 3, 3 and 1.
    for (size_t at = 0; SUCCEEDED(hr) && at < bytes.size(); at += chunk)
      hr = stream->Write(ByteArray(bytes.substr(at, chunk)));
    // The result of Close becomes the result of the helper, so an upload refused at its end
    // reaches the caller as a failure.
    return SUCCEEDED(hr) ? stream->Close() : hr;
  }
  static std::string GetImage(IHVPage* page) {
    CComPtr<IDispatch> dispatch;
    EXPECT_EQ(S_OK, ImageOf(page)->get_ReadStream(&dispatch));
    CComQIPtr<IHVImageReadStream> stream(dispatch);
    // The expectation above has already recorded the failure; returning here avoids a call through
    // a null pointer.
    if (!stream) return {};
    EXPECT_EQ(S_OK, stream->Open());
    std::string bytes;
    for (;;) {
      CComVariant data;
      EXPECT_EQ(S_OK, stream->ReadData(100000, &data));
      std::string got = BytesOf(data);
      // The end of the data shows as an empty read that still returns S_OK, not as an error code.
      // The chunks before it may be shorter than the 100000 bytes asked for.
      if (got.empty()) break;
      bytes += got;
    }
    EXPECT_EQ(S_OK, stream->Close());
    return bytes;
  }
  static CComQIPtr<IHVText> TextOf(IHVPage* page) {
    CComPtr<IDispatch> text;
    EXPECT_EQ(S_OK, page->get_Text(&text));
    return CComQIPtr<IHVText>(text);
  }
  static std::wstring TextValue(IHVPage* page) {
    CComBSTR value;
    EXPECT_EQ(S_OK, TextOf(page)->get_Text(&value));
    return value.m_str ? value.m_str : L"";
  }
  static CComQIPtr<IHVWordLocations> LocationsOf(IHVPage* page) {
    CComPtr<IDispatch> locations;
    EXPECT_EQ(S_OK, page->get_WordLocations(&locations));
    return CComQIPtr<IHVWordLocations>(locations);
  }
  static HRESULT PutAll(IHVWordLocations* locations, const std::vector<HVRectStruct>& records) {
    // One dimension with lower bound 0, holding as many elements as there are records.
    SAFEARRAYBOUND bound{static_cast<ULONG>(records.size()), 0};
    SAFEARRAY* array =
        SafeArrayCreateEx(VT_RECORD, 1, &bound, hv::idl::RecordInfoOf(hv::idl::Described<HVRectStruct>::desc));
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    // The elements are plain structs of the same layout on both sides, so one block copy fills the
    // array.
    std::memcpy(data, records.data(), records.size() * sizeof(HVRectStruct));
    SafeArrayUnaccessData(array);
    HRESULT hr = locations->put_AllLocations(array);
    // The array stays with this helper whether or not the setter took the values, so it is
    // destroyed on both outcomes.
    SafeArrayDestroy(array);
    return hr;
  }
  static std::vector<HVRectStruct> AllOf(IHVWordLocations* locations) {
    SAFEARRAY* all = nullptr;
    EXPECT_EQ(S_OK, locations->get_AllLocations(&all));
    // Starting at -1 makes the size upper + 1 come out as 0 if no bound is delivered; 2000 records
    // give an upper bound of 1999.
    LONG upper = -1;
    SafeArrayGetUBound(all, 1, &upper);
    std::vector<HVRectStruct> out(static_cast<size_t>(upper + 1));
    void* data = nullptr;
    SafeArrayAccessData(all, &data);
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), data, out.size() * sizeof(HVRectStruct));
    SafeArrayUnaccessData(all);
    // The getter hands the array over to its caller, so it is freed once the records are copied
    // out.
    SafeArrayDestroy(all);
    return out;
  }
  CComQIPtr<IHVDocument> DocumentWithPages(const wchar_t* name, LONG count) {
    CComQIPtr<IHVDocument> doc = NewDocument(name);
    CComQIPtr<IHVDocumentPages> pages = PagesOf(doc);
    // Page i is created at position i, one past the current end, so the pages are appended in
    // order.
    for (LONG i = 1; i <= count; ++i) {
      CComPtr<IDispatch> page;
      EXPECT_EQ(S_OK, pages->CreateNewPage(i, &page)) << i;
    }
    return doc;
  }
};

// What was uploaded for a page and what the stored image must report about itself.
struct Made {
  std::string bytes;
  int width, height, bpp, dpi;
};

TEST_F(PagePartsAgainstEngine, TwentyPagesOfTiffJpegAndPngImagesReadBackWithTheirThumbnails) {
  DocumentWithPages(L"Scans", 20);
  std::vector<Made> made;
  for (int i = 0; i < 20; ++i) {
    switch (i % 3) {
      case 0: made.push_back({MakeImage(850, 1100, 1, 100, HVIMAGE_FORMAT_TIFF_G4, i), 850, 1100, 1, 100}); break;
      // Sizes change with i here and for PNG: i = 1 is 321 wide, i = 2 is 302 high. A page that
      // received another page's image would fail on its dimensions.
      case 1: made.push_back({MakeImage(320 + i, 240, 24, 150, HVIMAGE_FORMAT_JPEG, i), 320 + i, 240, 24, 150}); break;
      default: made.push_back({MakeImage(200, 300 + i, 24, 72, HVIMAGE_FORMAT_PNG, i), 200, 300 + i, 24, 72}); break;
    }
  }
  {
    // This collection lives in its own block, so it is released before the checks load the
    // document again.
    CComQIPtr<IHVDocumentPages> pages = PagesOf(Reload(L"\\Scans"));
    for (LONG n = 1; n <= 20; ++n) {
      CComPtr<IDispatch> page;
      ASSERT_EQ(S_OK, pages->get_Item(n, &page));
      // Odd chunk sizes: the first write may hold fewer than 4 bytes.
      ASSERT_EQ(S_OK, PutImage(CComQIPtr<IHVPage>(page), made[n - 1].bytes, n % 2 ? 3 : 50000)) << n;
    }
  }
  CComQIPtr<IHVDocumentPages> pages = PagesOf(Reload(L"\\Scans"));
  for (LONG n = 1; n <= 20; ++n) {
    // Pages count from 1 and the vector from 0.
    const Made& m = made[n - 1];
    CComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, pages->get_Item(n, &dispatch));
    CComQIPtr<IHVPage> page(dispatch);
    LONG size = 0;
    EXPECT_EQ(S_OK, page->get_ImageSize(&size));
    EXPECT_EQ(static_cast<LONG>(m.bytes.size()), size) << n;
    EXPECT_EQ(m.bytes, GetImage(page)) << n;
    CComQIPtr<IHVImage> image = ImageOf(page);
    LONG width = 0, height = 0, bpp = 0, xdpi = 0;
    image->get_Width(&width);
    image->get_Height(&height);
    image->get_BitsPerPixel(&bpp);
    image->get_XDotsPerInch(&xdpi);
    EXPECT_EQ(m.width, width) << n;
    EXPECT_EQ(m.height, height) << n;
    EXPECT_EQ(m.bpp, bpp) << n;
    EXPECT_EQ(m.dpi, xdpi) << n;

    CComPtr<IDispatch> thumbDispatch;
    ASSERT_EQ(S_OK, image->GetThumbnail(&thumbDispatch)) << n;
    CComQIPtr<IHVThumbnail> thumb(thumbDispatch);
    LONG x = 0, y = 0;
    Thumbnail_Compression kind = TCOMPRESS_NONE;
    EXPECT_EQ(S_OK, thumb->get_XSize(&x));
    EXPECT_EQ(S_OK, thumb->get_YSize(&y));
    EXPECT_EQ(S_OK, thumb->get_CompressionType(&kind));
    // The longer side is scaled to 112. An 850 by 1100 page gets a height of 112 and a width near
    // 112 * 850 / 1100 = 86.5.
    EXPECT_EQ(112, std::max(x, y)) << n;
    // The tolerance absorbs rounding to whole pixels: 850 / 1100 is 0.773, while 87 / 112 is
    // 0.777.
    EXPECT_NEAR(static_cast<double>(m.width) / m.height, static_cast<double>(x) / y, 0.05) << n;
    CComVariant data;
    ASSERT_EQ(S_OK, thumb->get_Data(&data));
    std::string bytes = BytesOf(data);
    ASSERT_FALSE(bytes.empty());
    EXPECT_LE(bytes.size(), 3000u);
    // A thumbnail may also come uncompressed, and then its bytes are not decoded here. A
    // compressed one must use G3 for one-bit images and JPEG for the others, and must decode to
    // the size it reports.
    if (kind != TCOMPRESS_NONE) {
      EXPECT_EQ(m.bpp == 1 ? TCOMPRESS_G3 : TCOMPRESS_JPEG, kind) << n;
      HVImageHandle decoded = 0;
      ASSERT_EQ(HVIMAGE_OK, HVImage_Create(&decoded));
      ASSERT_EQ(HVIMAGE_OK, HVImage_ReadMem(decoded, bytes.data(), static_cast<int>(bytes.size()), 0)) << n;
      int w = 0, h = 0;
      // Properties 1 and 2 are compared with the reported width and height below.
      HVImage_QueryImage(decoded, 1, &w);
      HVImage_QueryImage(decoded, 2, &h);
      EXPECT_EQ(x, w) << n;
      EXPECT_EQ(y, h) << n;
      HVImage_Destroy(decoded);
    }
  }
}

TEST_F(PagePartsAgainstEngine, ANewImageDropsTheKeptThumbnail) {
  DocumentWithPages(L"Doc", 1);
  ASSERT_EQ(S_OK, PutImage(PageAt(L"\\Doc", 1), MakeImage(400, 200, 24, 100, HVIMAGE_FORMAT_PNG, 1)));
  // Page, image and thumbnail objects are fetched again on each call, so the size does not come
  // from an image object an earlier call held.
  auto thumbSize = [&] {
    CComPtr<IDispatch> thumb;
    EXPECT_EQ(S_OK, ImageOf(PageAt(L"\\Doc", 1))->GetThumbnail(&thumb));
    LONG x = 0, y = 0;
    CComQIPtr<IHVThumbnail>(thumb)->get_XSize(&x);
    CComQIPtr<IHVThumbnail>(thumb)->get_YSize(&y);
    return std::make_pair(x, y);
  };
  // 400 by 200 scaled by 112 / 400 = 0.28 gives 112 by 56.
  EXPECT_EQ(std::make_pair(LONG{112}, LONG{56}), thumbSize());
  EXPECT_EQ(std::make_pair(LONG{112}, LONG{56}), thumbSize());  // the kept one
  // The sides are swapped on purpose: a thumbnail left over from the first image would still be
  // 112 by 56 and could not pass for the new one.
  ASSERT_EQ(S_OK, PutImage(PageAt(L"\\Doc", 1), MakeImage(200, 400, 24, 100, HVIMAGE_FORMAT_PNG, 2)));
  EXPECT_EQ(std::make_pair(LONG{56}, LONG{112}), thumbSize());
  // The statistics count the page's kept thumbnail.
  CComPtr<IDispatch> stats;
  ASSERT_EQ(S_OK, Reload(L"\\Doc")->get_PageStats(&stats));
  LONG thumbnails = 0, images = 0;
  CComQIPtr<IHVDocumentPageStats>(stats)->get_ThumbnailCount(&thumbnails);
  CComQIPtr<IHVDocumentPageStats>(stats)->get_ImageCount(&images);
  EXPECT_EQ(1, thumbnails);
  EXPECT_EQ(1, images);
}

TEST_F(PagePartsAgainstEngine, RotationIsStoredInTheFlagsAndReadBack) {
  DocumentWithPages(L"Doc", 2);
  ASSERT_EQ(S_OK, PutImage(PageAt(L"\\Doc", 2), MakeImage(64, 64, 24, 100, HVIMAGE_FORMAT_PNG, 1)));
  // DEGREES_0 comes last, when the page is still turned by 270 degrees, so it proves that a
  // rotation can be cleared. Tried first, it could not be told from an untouched image.
  for (Rotation_Amount r : {DEGREES_90, DEGREES_180, DEGREES_270, DEGREES_0}) {
    CComQIPtr<IHVImage> image = ImageOf(PageAt(L"\\Doc", 2));
    ASSERT_EQ(S_OK, image->put_Rotation(r));
    ASSERT_EQ(S_OK, image->Update()) << r;
    Rotation_Amount back = DEGREES_0;
    ASSERT_EQ(S_OK, ImageOf(PageAt(L"\\Doc", 2))->get_Rotation(&back));
    EXPECT_EQ(r, back);
    // Page 1 is never rotated; it shows that the update changed the flags of page 2 and not those
    // of its neighbour.
    ASSERT_EQ(S_OK, ImageOf(PageAt(L"\\Doc", 1))->get_Rotation(&back));
    EXPECT_EQ(DEGREES_0, back);
  }
}

TEST_F(PagePartsAgainstEngine, RefusedImagesLeaveTheStoredImageAsItWas) {
  DocumentWithPages(L"Doc", 2);
  const std::string stored = MakeImage(64, 48, 24, 100, HVIMAGE_FORMAT_PNG, 3);
  ASSERT_EQ(S_OK, PutImage(PageAt(L"\\Doc", 1), stored));
  // Fewer than 4 bytes: no upload, and the close says so.
  EXPECT_EQ(kHrImageTooSmall, PutImage(PageAt(L"\\Doc", 1), "abc"));
  {
    CComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, ImageOf(PageAt(L"\\Doc", 1))->get_WriteStream(&dispatch));
    CComQIPtr<IHVImageWriteStream> stream(dispatch);
    // The minimum is tested twice: on the announced size at Open, and on the bytes really written
    // at Close. Announcing 10 and writing 2 passes the first test and fails the second.
    EXPECT_EQ(kHrImageTooSmall, stream->Open(3));
    ASSERT_EQ(S_OK, stream->Open(10));
    ASSERT_EQ(S_OK, stream->Write(ByteArray("ab")));
    EXPECT_EQ(kHrImageTooSmall, stream->Close());
  }
  // Bytes that are no image are refused by the engine.
  EXPECT_TRUE(FAILED(PutImage(PageAt(L"\\Doc", 1), std::string(5000, 'x'))));
  // One comparison after the whole series of refusals: the image stored at the start must still
  // come back byte for byte.
  EXPECT_EQ(stored, GetImage(PageAt(L"\\Doc", 1)));
  // A page without an image: no read stream, no thumbnail.
  CComQIPtr<IHVImage> empty = ImageOf(PageAt(L"\\Doc", 2));
  VARIANT_BOOL isEmpty = VARIANT_FALSE;
  EXPECT_EQ(S_OK, empty->get_IsEmpty(&isEmpty));
  EXPECT_EQ(VARIANT_TRUE, isEmpty);
  CComPtr<IDispatch> none;
  // The stream and the thumbnail report the missing image with different codes. The same pointer
  // serves both calls, which relies on the refused first call leaving it null.
  EXPECT_EQ(kHrNoImageData, empty->get_ReadStream(&none));
  EXPECT_EQ(kHrPortionMissing, empty->GetThumbnail(&none));
}

TEST_F(PagePartsAgainstEngine, PageTextInEachEncodingIsStoredAsUtf16AndReadBack) {
  DocumentWithPages(L"Doc", 2);
  // Through the text object: words with their locations.
  {
    CComQIPtr<IHVText> text = TextOf(PageAt(L"\\Doc", 1));
    ASSERT_EQ(S_OK, text->put_Text(CComBSTR(L"Gr\u00FC\u00DFe, \U0001F600 world!")));
    ASSERT_EQ(S_OK, text->Update());
  }
  EXPECT_EQ(L"Gr\u00FC\u00DFe, \U0001F600 world!", TextValue(PageAt(L"\\Doc", 1)));
  LONG size = 0;
  ASSERT_EQ(S_OK, PageAt(L"\\Doc", 1)->get_TextSize(&size));
  // Six units for the first word with its comma, a space, two for the emoji, a space and six for
  // the last word make 16, or 32 bytes. No signature is counted.
  EXPECT_EQ(2 * 16, size);  // the emoji takes two units
  // Through the write stream, in each encoding it takes.
  struct Case {
    // Three inputs start with a signature, for UTF-8, big-endian and little-endian UTF-16; the
    // last has none. The UTF-16 strings need their length given because they contain zero bytes.
    // The UTF-8 literal is split after its signature because the hex escape would otherwise take
    // in the letters "caf".
    std::string bytes;
    std::wstring text;
  } cases[] = {
      {"\xEF\xBB\xBF" "caf\xC3\xA9 ok", L"caf\u00E9 ok"},
      {std::string("\xFE\xFF\x00\x41\x00\x42", 6), L"AB"},
      {std::string("\xFF\xFE\x41\x00\x42\x00", 6), L"AB"},
      {"plain text", L"plain text"},
  };
  // Each pass replaces the text of the same page, so the last case leaves "plain text" there,
  // which the refusal check further down counts on.
  for (const Case& c : cases) {
    CComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, TextOf(PageAt(L"\\Doc", 2))->get_WriteStream(&dispatch));
    CComQIPtr<IHVTextWriteStream> stream(dispatch);
    ASSERT_EQ(S_OK, stream->Open(static_cast<LONGLONG>(c.bytes.size())));
    ASSERT_EQ(S_OK, stream->Write(ByteArray(c.bytes)));
    ASSERT_EQ(S_OK, stream->Close());
    std::wstring back = TextValue(PageAt(L"\\Doc", 2));
    if (!back.empty() && back[0] == 0xFEFF) back.erase(0, 1);  // a converted signature
    EXPECT_EQ(c.text, back);
    // The read stream gives the stored bytes as they are.
    CComPtr<IDispatch> reader;
    ASSERT_EQ(S_OK, TextOf(PageAt(L"\\Doc", 2))->get_ReadStream(&reader));
    CComQIPtr<IHVTextReadStream> in(reader);
    ASSERT_EQ(S_OK, in->Open());
    CComVariant data;
    ASSERT_EQ(S_OK, in->ReadData(4096, &data));
    ASSERT_EQ(S_OK, in->Close());
    // Whatever encoding was uploaded, the stored bytes are decoded as little-endian UTF-16.
    std::wstring stored = hv::FromUtf16Le(BytesOf(data).data(), BytesOf(data).size());
    if (!stored.empty() && stored[0] == 0xFEFF) stored.erase(0, 1);
    EXPECT_EQ(c.text, stored);
  }
  // A text beyond what the session keeps in memory (512 KB) comes back
  // whole from the reply's file.
  {
    std::wstring large;
    // The loop stops on the length, not on i. At least 300000 characters of two bytes make 600000
    // bytes, above the 524288 bytes of 512 KB.
    for (int i = 0; large.size() < 300000; ++i) large += L"word" + std::to_wstring(i) + L" ";
    CComQIPtr<IHVText> big = TextOf(PageAt(L"\\Doc", 1));
    ASSERT_EQ(S_OK, big->put_Text(CComBSTR(large.c_str())));
    ASSERT_EQ(S_OK, big->Update());
    EXPECT_EQ(large, TextValue(PageAt(L"\\Doc", 1)));
  }
  // A text too large is refused and the stored one stays.
  CComQIPtr<IHVText> text = TextOf(PageAt(L"\\Doc", 2));
  EXPECT_EQ(kHrTextTooLarge, text->put_Text(CComBSTR(std::wstring(524288, L'a').c_str())));
  // The update follows a refused put_Text on the same object, so it must store the text the object
  // had before and nothing of the refused one.
  ASSERT_EQ(S_OK, text->Update());
  EXPECT_EQ(L"plain text", TextValue(PageAt(L"\\Doc", 2)));
  // Deleting all words stores an empty text.
  ASSERT_EQ(S_OK, text->DeleteAllWords());
  ASSERT_EQ(S_OK, text->Update());
  ASSERT_EQ(S_OK, PageAt(L"\\Doc", 2)->get_TextSize(&size));
  EXPECT_EQ(0, size);
}

TEST_F(PagePartsAgainstEngine, TwoThousandWordLocationsWrittenReadBackAndChanged) {
  DocumentWithPages(L"Doc", 1);
  std::vector<HVRectStruct> many(2000);
  for (size_t i = 0; i < many.size(); ++i) {
    // Fifty boxes to a row, 40 apart across and 60 apart down: i = 73 is column 23 of row 1, so x
    // = 920, y = 60 and the box ends at 955, 110.
    LONG x = static_cast<LONG>(i % 50) * 40, y = static_cast<LONG>(i / 50) * 60;
    many[i] = HVRectStruct{x, y, x + 35, y + 50};
  }
  {
    CComQIPtr<IHVWordLocations> locations = LocationsOf(PageAt(L"\\Doc", 1));
    ASSERT_EQ(S_OK, PutAll(locations, many));
    ASSERT_EQ(S_OK, locations->Update());
  }
  CComQIPtr<IHVWordLocations> locations = LocationsOf(PageAt(L"\\Doc", 1));
  std::vector<HVRectStruct> back = AllOf(locations);
  ASSERT_EQ(many.size(), back.size());
  EXPECT_EQ(0, std::memcmp(many.data(), back.data(), many.size() * sizeof(HVRectStruct)));
  CComPtr<IDispatch> fifth;
  // Items count from 1, so this is many[4]. The rectangle handed out belongs to the collection:
  // changing it and updating the collection stores the new value.
  ASSERT_EQ(S_OK, locations->get_Item(5, &fifth));
  ASSERT_EQ(S_OK, CComQIPtr<IHVRectangle>(fifth)->put_Left(7));
  ASSERT_EQ(S_OK, locations->RemoveLocation(1));
  ASSERT_EQ(S_OK, locations->Update());
  back = AllOf(LocationsOf(PageAt(L"\\Doc", 1)));
  ASSERT_EQ(many.size() - 1, back.size());
  // Removing the first location moves the others down by one, so the changed many[4] is now at
  // index 3 and many[1] is at index 0.
  EXPECT_EQ(7, back[3].Left);
  EXPECT_EQ(many[1].Left, back[0].Left);
  // The page text takes the same locations for its words.
  {
    CComQIPtr<IHVText> text = TextOf(PageAt(L"\\Doc", 1));
    ASSERT_EQ(S_OK, text->put_Text(CComBSTR(L"alpha beta")));
    ASSERT_EQ(S_OK, text->Update());
  }
  CComPtr<IDispatch> word, rect;
  ASSERT_EQ(S_OK, TextOf(PageAt(L"\\Doc", 1))->get_Word(2, &word));
  CComQIPtr<IHVWord>(word)->get_Dimensions(&rect);
  HVRectStruct r{};
  CComQIPtr<IHVRectangle>(rect)->get_Dimensions(&r);
  // The second word takes the second stored location, which is many[2] since the removal, with
  // Left 80. Without the removal it would be many[1], with Left 40.
  EXPECT_EQ(many[2].Left, r.Left);
  // A text of two words must not cut the list down to two: the other stored locations stay.
  EXPECT_EQ(many.size() - 1, AllOf(LocationsOf(PageAt(L"\\Doc", 1))).size());
}

// One page object, its locations stored, then its text: the text object
// made from the page (which knew of no locations when it was read) keeps
// the stored locations for its words instead of writing empty ones.
TEST_F(PagePartsAgainstEngine, TextStoredAfterLocationsThroughTheSamePageKeepsThem) {
  DocumentWithPages(L"Doc", 1);
  // This one object serves both writes below; fetching the page again in between would miss the
  // case under test.
  CComQIPtr<IHVPage> page = PageAt(L"\\Doc", 1);
  // The two boxes differ in Left, 10 and 60, so the box of the second word can be told from the
  // first.
  const std::vector<HVRectStruct> boxes = {{10, 20, 50, 35}, {60, 20, 110, 35}};
  {
    CComQIPtr<IHVWordLocations> locations = LocationsOf(page);
    ASSERT_EQ(S_OK, PutAll(locations, boxes));
    ASSERT_EQ(S_OK, locations->Update());
  }
  {
    CComQIPtr<IHVText> text = TextOf(page);
    ASSERT_EQ(S_OK, text->put_Text(CComBSTR(L"alpha beta")));
    ASSERT_EQ(S_OK, text->Update());
  }
  std::vector<HVRectStruct> back = AllOf(LocationsOf(PageAt(L"\\Doc", 1)));
  ASSERT_EQ(boxes.size(), back.size());
  EXPECT_EQ(0, std::memcmp(boxes.data(), back.data(), boxes.size() * sizeof(HVRectStruct)));
  CComPtr<IDispatch> word, rect;
  ASSERT_EQ(S_OK, TextOf(PageAt(L"\\Doc", 1))->get_Word(2, &word));
  ASSERT_EQ(S_OK, CComQIPtr<IHVWord>(word)->get_Dimensions(&rect));
  HVRectStruct r{};
  ASSERT_EQ(S_OK, CComQIPtr<IHVRectangle>(rect)->get_Dimensions(&r));
  EXPECT_EQ(boxes[1].Left, r.Left);
}

TEST_F(PagePartsAgainstEngine, TheRepositoryHandsOutAWordStream) {
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(repository)->get_WordStream(CComBSTR(L"  two words"), &dispatch));
  CComQIPtr<IHVWordStream> stream(dispatch);
  std::vector<std::wstring> got;
  for (int i = 0; i < 3; ++i) {
    CComBSTR word;
    ASSERT_EQ(S_OK, stream->NextWord(&word));
    got.emplace_back(word.m_str);
  }
  // Leading spaces come as an item of their own, and a word keeps the space that follows it, so
  // the items joined together give the input back.
  EXPECT_EQ((std::vector<std::wstring>{L"  ", L"two ", L"words"}), got);
  CComPtr<IDispatch> database;
  ASSERT_EQ(S_OK, stream->get_Database(&database));
  EXPECT_TRUE(database);
}

TEST_F(PagePartsAgainstEngine, AStoredVersionsElectronicFileIsReadThroughItsStreams) {
  CComQIPtr<IHVDocument> doc = NewDocument(L"Contract");
  // The electronic file is fetched from doc again for each write. A failed ASSERT leaves the
  // lambda, not the test, so the steps after it still run.
  auto write = [&](const std::string& bytes) {
    CComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, FileOf(doc)->get_WriteStream(&dispatch));
    CComQIPtr<IHVElectFileWriteStream> stream(dispatch);
    ASSERT_EQ(S_OK, stream->Open(static_cast<LONGLONG>(bytes.size())));
    ASSERT_EQ(S_OK, stream->Write(ByteArray(bytes)));
    ASSERT_EQ(S_OK, stream->Close());
  };
  write("version one");
  CComPtr<IDispatch> controlDispatch;
  ASSERT_EQ(S_OK, doc->get_VersionControlInfo(&controlDispatch));
  CComQIPtr<IHVVersionControlInfo> control(controlDispatch);
  // The order makes the history: the content written before this call becomes the first version,
  // and what is written between CheckOut and CheckIn becomes the second.
  ASSERT_EQ(S_OK, control->PutUnderVersionControl());
  ASSERT_EQ(S_OK, control->CheckOut());
  write("the second version");
  ASSERT_EQ(S_OK, control->CheckIn());
  CComPtr<IDispatch> historyDispatch;
  ASSERT_EQ(S_OK, control->get_VersionHistory(&historyDispatch));
  CComQIPtr<IHVVersionHistory> history(historyDispatch);
  const char* contents[] = {"version one", "the second version"};
  for (LONG i = 1; i <= 2; ++i) {
    // Declared inside the loop so that the pointers are null again when the next version fills
    // them.
    CComPtr<IDispatch> item, file, reader;
    ASSERT_EQ(S_OK, history->get_Item(i, &item));
    ASSERT_EQ(S_OK, CComQIPtr<IHVDocumentVersion>(item)->get_ElectFile(&file));
    CComQIPtr<IHVElectFile> electFile(file);
    // Starts as true, the wrong answer, so a getter that leaves it untouched fails the check.
    VARIANT_BOOL empty = VARIANT_TRUE;
    ASSERT_EQ(S_OK, electFile->get_IsEmpty(&empty));
    EXPECT_EQ(VARIANT_FALSE, empty);
    ASSERT_EQ(S_OK, electFile->get_ReadStream(&reader));
    CComQIPtr<IHVElectFileReadStream> in(reader);
    LONGLONG length = 0;
    // The length is known before the stream is opened: 11 bytes for the first version and 18 for
    // the second.
    in->get_DataLength(&length);
    EXPECT_EQ(static_cast<LONGLONG>(std::strlen(contents[i - 1])), length);
    ASSERT_EQ(S_OK, in->Open());
    CComVariant data;
    ASSERT_EQ(S_OK, in->ReadData(1000, &data));
    EXPECT_EQ(contents[i - 1], BytesOf(data));
    ASSERT_EQ(S_OK, in->Close());
    CComPtr<IDispatch> info;
    ASSERT_EQ(S_OK, electFile->get_FileInfo(&info));
    LONGLONG infoSize = 0;
    CComQIPtr<IHVFileInfo>(info)->get_Size(&infoSize);
    // The file information has to describe this version's own content, not that of the current
    // document.
    EXPECT_EQ(length, infoSize);
  }
}

}  // namespace
}  // namespace repoclient::content::testing
