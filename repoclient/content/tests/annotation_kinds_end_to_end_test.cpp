// The annotation kinds through their own interfaces, late-bound by member
// name as scripts reach them, against the local engine: written to a page,
// read back equal by a fresh page; an attachment's file streamed up and
// down; a stored stamp placed by its id and read back with its bitmap.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "content/annotation_kinds.h"
#include "content/attachment.h"
#include "content/common_stamp.h"
#include "content/sticky_note_history.h"
#include "content/page.h"
#include "engine_content_fixture.h"
#include "hvtesting/packed_dib.h"
#include "hvtesting/process_status.h"
#include "protocol/hv_session.h"
#include "wire/prop_kinds.h"

namespace repoclient::content::testing {
namespace {

// A name the object does not know fails the test with that name in the message, and 0 is returned.
DISPID IdOf(IDispatch* object, const wchar_t* name) {
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  EXPECT_EQ(S_OK, object->GetIDsOfNames(IID_NULL, names, 1, 0, &id)) << name;
  return id;
}

CComVariant Get(IDispatch* object, const wchar_t* name, std::vector<CComVariant> args = {}) {
  // DISPPARAMS holds arguments last first, so they are turned round here and callers can list them
  // in natural order.
  std::reverse(args.begin(), args.end());
  DISPPARAMS params{args.empty() ? nullptr : static_cast<VARIANT*>(&args[0]), nullptr,
                    static_cast<UINT>(args.size()), 0};
  CComVariant result;
  // Both flags are passed, so one helper reads properties and calls methods such as AddPoint and
  // AddBreak.
  EXPECT_EQ(S_OK, object->Invoke(IdOf(object, name), IID_NULL, 0, DISPATCH_PROPERTYGET | DISPATCH_METHOD, &params,
                                 &result, nullptr, nullptr))
      << name;
  return result;
}

HRESULT Put(IDispatch* object, const wchar_t* name, CComVariant value) {
  // A property put must name its value argument DISPID_PROPERTYPUT. The result is returned, not
  // checked, so that a test can also expect a refusal.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{&value, &named, 1, 1};
  return object->Invoke(IdOf(object, name), IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
}

CComPtr<IDispatch> ObjectOf(IDispatch* object, const wchar_t* name, std::vector<CComVariant> args = {}) {
  CComVariant v = Get(object, name, std::move(args));
  EXPECT_EQ(VT_DISPATCH, v.vt) << name;
  // The new pointer takes its own reference before v is cleared at the end of the function. A
  // result that is no object gives a null pointer as well as the failed check above.
  return CComPtr<IDispatch>(v.vt == VT_DISPATCH ? v.pdispVal : nullptr);
}

CComVariant Bytes(const std::vector<uint8_t>& bytes) {
  // The variant owns the array made below and frees it when it is cleared or destroyed.
  CComVariant v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  void* data = nullptr;
  SafeArrayAccessData(v.parray, &data);
  std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(data));
  SafeArrayUnaccessData(v.parray);
  return v;
}

std::vector<uint8_t> BytesOf(const VARIANT& v) {
  if (v.vt != (VT_ARRAY | VT_UI1)) return {};
  LONG upper = -1;
  SafeArrayGetUBound(v.parray, 1, &upper);
  void* data = nullptr;
  SafeArrayAccessData(v.parray, &data);
  // The length is upper + 1, which holds for arrays that start at 0, as those made by Bytes do. An
  // array without elements has upper -1 and gives an empty vector.
  std::vector<uint8_t> out(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + upper + 1);
  SafeArrayUnaccessData(v.parray);
  return out;
}

// One value of a kind: the member, what is put, and for geometry the
// child's member names.
struct Value {
  const wchar_t* member;
  CComVariant put;
};
// Values that sit on a child object of the annotation, such as its Rectangle or Position, instead
// of on the annotation itself.
struct Geometry {
  const wchar_t* member;  // a rectangle or a point object of the kind
  std::vector<Value> values;
};
// What one annotation kind is given and must give back. An empty geometry means the kind has none,
// or gets its rectangles or points by method calls in the test body.
struct KindCase {
  Annotation_Type type;
  std::vector<Value> values;
  std::vector<Geometry> geometry;
};

std::vector<Value> Box(LONG left, LONG top, LONG right, LONG bottom) {
  return {{L"Left", CComVariant(left)}, {L"Top", CComVariant(top)}, {L"Right", CComVariant(right)},
          {L"Bottom", CComVariant(bottom)}};
}
std::vector<Value> At(LONG x, LONG y) { return {{L"x", CComVariant(x)}, {L"y", CComVariant(y)}}; }

const std::vector<uint8_t> kPicture = {0x28, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 1, 0, 0xAA, 0x55};

// One entry for each of twelve kinds. Members of the same sort get different values, such as
// LineColor 0x112233 and FillColor 0x445566 in the text box, so that two swapped members would
// show. The note's text has a line break and a letter outside ASCII, to see that both survive the
// way there and back.
std::vector<KindCase> Cases() {
  return {
      {ANN_HIGHLIGHT, {{L"Color", CComVariant(0x00FF00L)}, {L"Start", CComVariant(2L)}, {L"End", CComVariant(9L)}}, {}},
      {ANN_BLACKOUT, {{L"Color", CComVariant(0xFFFFFFL)}, {L"Start", CComVariant(0L)}, {L"End", CComVariant(4L)}}, {}},
      {ANN_STICKYNOTE,
       {{L"Text", CComVariant(L"a note\r\n\u00e9")}, {L"Color", CComVariant(0x00FFFFL)},
        {L"KeepHistory", CComVariant(true)}},
       {{L"Position", At(40, 50)}}},
      {ANN_ATTACHMENT,
       {{L"MimeType", CComVariant(L"application/pdf")}, {L"Filename", CComVariant(L"plan.pdf")},
        {L"Icon", Bytes({1, 2, 3})}},
       {{L"Position", At(7, 8)}}},
      {ANN_TEXTBOX,
       {{L"Text", CComVariant(L"boxed")}, {L"LineColor", CComVariant(0x112233L)}, {L"FillColor", CComVariant(0x445566L)},
        {L"Thickness", CComVariant(short{3})}, {L"LineStyle", CComVariant(2L)}, {L"Opacity", CComVariant(short{60})},
        {L"TextSize", CComVariant(18L)}},
       {{L"Rectangle", Box(10, 20, 110, 70)}}},
      {ANN_BITMAP,
       {{L"Bitmap", Bytes(kPicture)}, {L"Opacity", CComVariant(short{40})}, {L"Rotation", CComVariant(90L)}},
       {{L"Rectangle", Box(5, 6, 55, 66)}}},
      {ANN_LINE,
       {{L"Color", CComVariant(0x0000FFL)}, {L"Thickness", CComVariant(short{4})}, {L"LineStyle", CComVariant(1L)},
        {L"BeginStyle", CComVariant(1L)}, {L"EndStyle", CComVariant(2L)}, {L"Opacity", CComVariant(short{90})},
        {L"EndColor", CComVariant(0x00FF00L)}},
       {{L"BeginPosition", At(1, 2)}, {L"EndPosition", At(300, 400)}}},
      {ANN_RECTANGLE,
       {{L"BoxStyle", CComVariant(1L)}, {L"FillColor", CComVariant(0x010203L)}, {L"LineColor", CComVariant(0x040506L)},
        {L"Thickness", CComVariant(short{2})}, {L"LineStyle", CComVariant(3L)}, {L"Opacity", CComVariant(short{50})}},
       {{L"Rectangle", Box(30, 40, 130, 140)}}},
      {ANN_POLYGON,
       {{L"Color", CComVariant(0x808080L)}, {L"Opacity", CComVariant(short{70})}, {L"Thickness", CComVariant(short{5})},
        {L"LineStyle", CComVariant(4L)}},
       {}},
      {ANN_CALLOUT,
       {{L"LineColor", CComVariant(0x101010L)}, {L"FillColor", CComVariant(0x202020L)},
        {L"Text", CComVariant(L"look here")}, {L"Thickness", CComVariant(short{1})}, {L"LineStyle", CComVariant(0L)},
        {L"FocusStyle", CComVariant(2L)}, {L"Opacity", CComVariant(short{80})}, {L"TextSize", CComVariant(11L)}},
       {{L"Rectangle", Box(100, 100, 200, 150)}, {L"FocusPosition", At(20, 30)}}},
      {ANN_STAMP,
       {{L"Color", CComVariant(0xFF0000L)}, {L"Data", Bytes(kPicture)}, {L"Rotation", CComVariant(180L)},
        {L"Opacity", CComVariant(short{75})}},
       {{L"Rectangle", Box(400, 500, 0, 0)}}},
      {ANN_FREEHAND, {{L"Color", CComVariant(0x00AA00L)}, {L"Thickness", CComVariant(short{2})}}, {}},
  };
}

// The type that was put decides how the two are compared. Bytes, truth values and strings are
// compared as such, and the rest as 32-bit integers, so a short 60 that comes back as a long 60
// counts as equal.
bool SameValue(const CComVariant& put, const CComVariant& got) {
  if (put.vt == (VT_ARRAY | VT_UI1)) return BytesOf(put) == BytesOf(got);
  // Any nonzero value counts as true, so the exact stored form does not matter.
  if (put.vt == VT_BOOL) return (got.vt == VT_BOOL) && (got.boolVal != 0) == (put.boolVal != 0);
  // Copies, because ChangeType converts in place and the arguments are const.
  CComVariant a(put), b(got);
  if (put.vt == VT_BSTR) return b.vt == VT_BSTR && std::wstring(a.bstrVal) == std::wstring(b.bstrVal);
  if (FAILED(a.ChangeType(VT_I4)) || FAILED(b.ChangeType(VT_I4))) return false;
  return a.lVal == b.lVal;
}

// Adds to the engine fixture the steps these tests share: a document with one page, a page by its
// number, a stored stamp and small bitmaps that differ by their seed.
class KindsAgainstEngine : public ContentAgainstEngine {
 protected:
  // Pages count from 1. A page that cannot be had fails the check and gives a null pointer.
  CComQIPtr<IHVPage> PageOf(IHVDocument* doc, LONG n) {
    CComPtr<IDispatch> page;
    EXPECT_EQ(S_OK, PagesOf(doc)->get_Item(n, &page)) << n;
    return CComQIPtr<IHVPage>(page);
  }
  CComQIPtr<IHVDocument> WithPage(const wchar_t* name) {
    CComQIPtr<IHVDocument> doc = NewDocument(name);
    CComPtr<IDispatch> page;
    // The page made here is released again; tests fetch it through PageOf.
    EXPECT_EQ(S_OK, PagesOf(doc)->CreateNewPage(1, &page));
    return doc;
  }
  CComPtr<IHVSession> Session() { return GetSessionOf(repository); }
  static CComPtr<IHVSession> GetSessionOf(IDispatch* object) {
    // Null for an object that is not one of this library's, which is why it is tested before use.
    IHVObjectImpl* impl = CHVDatabase::FromDispatch(object);
    return impl != nullptr ? impl->GetSession(false) : nullptr;
  }
  // A new stored stamp made through its class; its id.
  LONG StoreStamp(const wchar_t* name, const std::vector<uint8_t>& dib, bool isPublic = true) {
    CComPtr<IHVCommonStamp> stamp;
    EXPECT_EQ(S_OK, CHVCommonStamp::CreateInstance(&stamp));
    // The bitmap is set before Create, so the stamp is stored together with it.
    EXPECT_EQ(S_OK, stamp->put_Data(Bytes(dib)));
    EXPECT_EQ(S_OK, stamp->Create(repository, CComBSTR(name), isPublic ? VARIANT_TRUE : VARIANT_FALSE)) << name;
    LONG id = 0;
    EXPECT_EQ(S_OK, stamp->get_ID(&id));
    return id;
  }
  static std::vector<uint8_t> Dib(int width, int height, int seed) {
    hv::test::PackedDib dib(width, height, 1);
    // Draws a one-bit checkerboard that the seed shifts by one: pixel (0, 0) is 0 for seed 0 and 1
    // for seed 1. Two bitmaps of one size with these seeds therefore differ in every pixel.
    dib.Fill([seed](int x, int y) { return static_cast<uint32_t>((x + y + seed) % 2); });
    return std::vector<uint8_t>(static_cast<const uint8_t*>(dib.data()),
                                static_cast<const uint8_t*>(dib.data()) + dib.size());
  }
};

// Puts one annotation of each kind on a page, saves them all with one update and compares them
// through a page of the reloaded document. Everything goes by member name, so the dispatch tables
// are tested along with the storage.
TEST_F(KindsAgainstEngine, EveryKindByNameIsWrittenAndReadBackEqual) {
  CComQIPtr<IHVDocument> doc = WithPage(L"Kinds");
  CComQIPtr<IHVPage> page = PageOf(doc, 1);
  const std::vector<KindCase> cases = Cases();
  std::vector<CComPtr<IDispatch>> made;
  for (const KindCase& c : cases) {
    CComPtr<IDispatch> a;
    ASSERT_EQ(S_OK, page->AddAnnotation(c.type, &a)) << c.type;
    for (const Value& v : c.values) EXPECT_EQ(S_OK, Put(a, v.member, v.put)) << c.type << " " << v.member;
    for (const Geometry& g : c.geometry) {
      // The child is fetched from the annotation and changed on its own; the later comparison
      // shows whether those changes reached the annotation.
      CComPtr<IDispatch> child = ObjectOf(a, g.member);
      for (const Value& v : g.values) EXPECT_EQ(S_OK, Put(child, v.member, v.put)) << c.type << " " << g.member;
    }
    // These two kinds hold a list of rectangles, which grows by a method and so has no place in
    // the geometry table.
    if (c.type == ANN_HIGHLIGHT || c.type == ANN_BLACKOUT) {
      CComPtr<IDispatch> r = ObjectOf(a, L"AddRectangle");
      for (const Value& v : Box(10, 10, 60, 30)) Put(r, v.member, v.put);
    }
    if (c.type == ANN_POLYGON || c.type == ANN_FREEHAND) {
      CComPtr<IDispatch> first = ObjectOf(a, L"AddPoint");
      for (const Value& v : At(3, 4)) Put(first, v.member, v.put);
      // Splits the outline between the two points. The break takes up a place of its own in the
      // list, so the annotation ends up with three items.
      Get(a, L"AddBreak");
      CComPtr<IDispatch> last = ObjectOf(a, L"AddPoint");
      for (const Value& v : At(30, 40)) Put(last, v.member, v.put);
    }
    // Kept to the end, since the ids are read from these same objects after the update.
    made.push_back(a);
  }
  ASSERT_EQ(S_OK, page->Update());

  // Taken from a reloaded document, so the values compared are the stored ones and not those still
  // held by the objects written above.
  CComQIPtr<IHVPage> fresh = PageOf(Reload(L"\\Kinds"), 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    const KindCase& c = cases[i];
    LONG id = 0;
    CComQIPtr<IHVAnnotation>(made[i])->get_ID(&id);
    // The update must have put the new id into the object that was saved; without it the
    // annotation cannot be looked up below.
    ASSERT_GT(id, 0) << c.type;
    CComPtr<IDispatch> back;
    ASSERT_EQ(S_OK, fresh->GetAnnotationByID(id, &back)) << c.type;
    EXPECT_EQ(Get(back, L"Type").lVal, static_cast<LONG>(c.type));
    for (const Value& v : c.values) EXPECT_TRUE(SameValue(v.put, Get(back, v.member))) << c.type << " " << v.member;
    for (const Geometry& g : c.geometry) {
      CComPtr<IDispatch> child = ObjectOf(back, g.member);
      for (const Value& v : g.values)
        EXPECT_TRUE(SameValue(v.put, Get(child, v.member))) << c.type << " " << g.member << "." << v.member;
    }
    if (c.type == ANN_HIGHLIGHT || c.type == ANN_BLACKOUT) {
      ASSERT_EQ(Get(back, L"RectangleCount").lVal, 1);
      CComPtr<IDispatch> r = ObjectOf(back, L"Rectangle", {CComVariant(1L)});
      for (const Value& v : Box(10, 10, 60, 30)) EXPECT_TRUE(SameValue(v.put, Get(r, v.member))) << v.member;
    }
    if (c.type == ANN_POLYGON || c.type == ANN_FREEHAND) {
      // Point, break, point.
      ASSERT_EQ(Get(back, L"Count").lVal, 3);
      CComVariant gap = Get(back, L"Item", {CComVariant(2L)});
      EXPECT_TRUE(gap.vt != VT_DISPATCH || gap.pdispVal == nullptr) << "the break";
      // Item 3 is the second point, put at (30, 40), which shows that the break did not shift or
      // replace it.
      EXPECT_EQ(Get(ObjectOf(back, L"Item", {CComVariant(3L)}), L"y").lVal, 40);
    }
  }
}

// Sends a large file through the attachment streams in chunks, reads it back and checks the
// content, the length and the memory used.
TEST_F(KindsAgainstEngine, AnAttachmentOfFiftyMegabytesGoesUpAndDownByteForByte) {
  CComQIPtr<IHVDocument> doc = WithPage(L"Attached");
  CComQIPtr<IHVPage> page = PageOf(doc, 1);
  CComPtr<IDispatch> a;
  ASSERT_EQ(S_OK, page->AddAnnotation(ANN_ATTACHMENT, &a));
  ASSERT_EQ(S_OK, Put(a, L"Filename", CComVariant(L"big.bin")));
  // 50 MiB in chunks of 1 MiB makes exactly 50 writes, so the loop below needs no shorter last
  // chunk.
  constexpr LONGLONG kSize = 50ll << 20;
  constexpr DWORD kChunk = 1u << 20;
  // The bytes of position i, the same up and down.
  auto byteAt = [](LONGLONG i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); };
  // Taken before the upload, so the growth measured at the end covers both directions. A peak also
  // shows a large buffer that has been freed since.
  [[maybe_unused]] const uint64_t before = hv::test::PeakResidentBytes();
  {
    CComQIPtr<IHVAttachmentWriteStream> up(ObjectOf(a, L"WriteStream"));
    ASSERT_TRUE(up);
    ASSERT_EQ(S_OK, up->Open(kSize));
    std::vector<uint8_t> chunk(kChunk);
    for (LONGLONG at = 0; at < kSize; at += kChunk) {
      // Each byte follows from its position in the file, so a chunk that is lost, repeated or out
      // of order shows up without a second copy of the file being kept.
      for (DWORD k = 0; k < kChunk; ++k) chunk[k] = byteAt(at + k);
      ASSERT_EQ(S_OK, up->Write(Bytes(chunk))) << at;
    }
    ASSERT_EQ(S_OK, up->Close());
  }
  LONG id = 0;
  // Read before the page is updated, so a positive id can come from nothing but the upload.
  CComQIPtr<IHVAnnotation>(a)->get_ID(&id);
  EXPECT_GT(id, 0) << "the upload's id is the annotation's";
  // The size is known on the writing object as soon as its stream is closed.
  EXPECT_EQ(Get(a, L"Size").lVal, static_cast<LONG>(kSize));
  ASSERT_EQ(S_OK, page->Update());

  CComQIPtr<IHVPage> fresh = PageOf(Reload(L"\\Attached"), 1);
  CComPtr<IDispatch> back;
  ASSERT_EQ(S_OK, fresh->GetAnnotationByID(id, &back));
  EXPECT_EQ(Get(back, L"Size").lVal, static_cast<LONG>(kSize));
  EXPECT_EQ(std::wstring(Get(back, L"Filename").bstrVal), L"big.bin");
  CComQIPtr<IHVAttachmentReadStream> down(ObjectOf(back, L"ReadStream"));
  ASSERT_TRUE(down);
  LONGLONG length = 0;
  // The length can be asked for before the stream is opened.
  EXPECT_EQ(S_OK, down->get_DataLength(&length));
  EXPECT_EQ(length, kSize);
  ASSERT_EQ(S_OK, down->Open());
  LONGLONG at = 0;
  bool same = true;
  for (;;) {
    CComVariant data;
    ASSERT_EQ(S_OK, down->ReadData(kChunk, &data));
    std::vector<uint8_t> got = BytesOf(data);
    // An empty read marks the end of the data; a read shorter than kChunk is accepted and the loop
    // goes on.
    if (got.empty()) break;
    // Comparing stops at the first difference, but at still counts every byte, so a wrong length
    // and wrong content are reported apart.
    for (size_t k = 0; k < got.size() && same; ++k) same = got[k] == byteAt(at + static_cast<LONGLONG>(k));
    at += static_cast<LONGLONG>(got.size());
  }
  EXPECT_EQ(S_OK, down->Close());
  EXPECT_EQ(at, kSize);
  EXPECT_TRUE(same);
  // The peak grows by far less than the file: it moved in chunks.  (A
  // loose bound: the chunks and the allocator's slack are a few MB; the
  // sanitizers keep freed memory, so they are left out.)
  const uint64_t growth = hv::test::PeakResidentBytes() - before;
  // Shifting by 10 turns bytes into KiB. The figure is recorded even in builds where the limit
  // below is not checked.
  RecordProperty("peak_growth_kib", static_cast<int>(growth >> 10));
  if (!hv::test::kSanitizedBuild) {
    // Half the size of the file, so holding the whole of it in memory in either direction would go
    // over the limit.
    EXPECT_LT(growth, 25ull << 20);
  }
}

// Copies a page that carries an attachment into another document and reads the file there, so the
// content has to come along and not just the annotation's properties.
TEST_F(KindsAgainstEngine, ACopiedPageKeepsItsAttachmentsFile) {
  CComQIPtr<IHVDocument> doc = WithPage(L"Original");
  CComQIPtr<IHVPage> page = PageOf(doc, 1);
  CComPtr<IDispatch> a;
  ASSERT_EQ(S_OK, page->AddAnnotation(ANN_ATTACHMENT, &a));
  CComQIPtr<IHVAttachmentWriteStream> up(ObjectOf(a, L"WriteStream"));
  ASSERT_EQ(S_OK, up->Open(5));
  ASSERT_EQ(S_OK, up->Write(Bytes({'h', 'e', 'l', 'l', 'o'})));
  ASSERT_EQ(S_OK, up->Close());
  ASSERT_EQ(S_OK, page->Update());
  CComQIPtr<IHVDocument> target = WithPage(L"Copy");
  // The source is loaded again, so the copy starts from what was stored and not from the objects
  // that wrote it.
  CComQIPtr<IHVDocumentPages> pages = PagesOf(Reload(L"\\Original"));
  Mark(pages, {1});
  ASSERT_EQ(S_OK, pages->CopyMarkedPages(1, PagesOf(target)));
  CComPtr<IDispatch> copy;
  // The target already had a page of its own; the copy is looked for as page 1.
  ASSERT_EQ(S_OK, PageOf(Reload(L"\\Copy"), 1)->get_Annotation(ANN_ATTACHMENT, 1, &copy));
  CComQIPtr<IHVAttachmentReadStream> down(ObjectOf(copy, L"ReadStream"));
  ASSERT_TRUE(down);
  ASSERT_EQ(S_OK, down->Open());
  CComVariant data;
  // Asks for more than there is: 64 bytes are requested and the five that were stored come back.
  ASSERT_EQ(S_OK, down->ReadData(64, &data));
  EXPECT_EQ(BytesOf(data), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  down->Close();
}

TEST_F(KindsAgainstEngine, AStampIsPlacedByItsStoredIdAndReadBackWithItsBitmap) {
  const std::vector<uint8_t> bytes = Dib(16, 8, 0);
  const LONG stampId = StoreStamp(L"Approved", bytes);
  ASSERT_GT(stampId, 0);

  CComQIPtr<IHVDocument> doc = WithPage(L"Stamped");
  CComQIPtr<IHVPage> page = PageOf(doc, 1);
  CComPtr<IDispatch> a;
  ASSERT_EQ(S_OK, page->AddAnnotation(ANN_STAMP, &a));
  // An id of 0 is refused by the setter itself, before anything is sent.
  EXPECT_EQ(E_INVALIDARG, Put(a, L"StampID", CComVariant(0L)));
  ASSERT_EQ(S_OK, Put(a, L"StampID", CComVariant(stampId)));
  // Both flags follow from the stored stamp's id and can be read before the page is saved.
  EXPECT_EQ(Get(a, L"IsCommon").boolVal, VARIANT_TRUE);
  EXPECT_EQ(Get(a, L"IsPublic").boolVal, VARIANT_TRUE);
  // The rectangle is fetched anew for each edge, so an edge has to be kept by the annotation and
  // not just by one child object. Right is checked after the reload.
  for (const Value& v : Box(50, 60, 150, 110)) Put(ObjectOf(a, L"Rectangle"), v.member, v.put);
  ASSERT_EQ(S_OK, page->Update());

  CComQIPtr<IHVPage> fresh = PageOf(Reload(L"\\Stamped"), 1);
  CComPtr<IDispatch> back;
  ASSERT_EQ(S_OK, fresh->get_Annotation(ANN_STAMP, 1, &back));
  EXPECT_EQ(Get(back, L"StampID").lVal, stampId);
  // No Data was put on this annotation, so the bitmap read here must be that of the stored stamp.
  EXPECT_EQ(BytesOf(Get(back, L"Data")), bytes);
  EXPECT_EQ(Get(ObjectOf(back, L"Rectangle"), L"Right").lVal, 150);
}

// Setting only the stored stamp's id of a saved stamp is sent at the next
// update (it was lost: the setter did not mark the annotation changed).
TEST_F(KindsAgainstEngine, ANewStampIdOfASavedStampIsSent) {
  const LONG first = StoreStamp(L"First", Dib(8, 8, 0));
  // Same size as the first bitmap but with the other seed, so the bytes tell which of the two
  // stamps is in use.
  const std::vector<uint8_t> other = Dib(8, 8, 1);
  const LONG second = StoreStamp(L"Second", other);
  CComQIPtr<IHVDocument> doc = WithPage(L"Restamped");
  CComQIPtr<IHVPage> page = PageOf(doc, 1);
  CComPtr<IDispatch> a;
  ASSERT_EQ(S_OK, page->AddAnnotation(ANN_STAMP, &a));
  ASSERT_EQ(S_OK, Put(a, L"StampID", CComVariant(first)));
  ASSERT_EQ(S_OK, page->Update());
  // A reloaded page makes the stamp a saved one, and the new id is then the sole change for the
  // next update to find.
  CComQIPtr<IHVPage> saved = PageOf(Reload(L"\\Restamped"), 1);
  CComPtr<IDispatch> stored;
  ASSERT_EQ(S_OK, saved->get_Annotation(ANN_STAMP, 1, &stored));
  ASSERT_EQ(S_OK, Put(stored, L"StampID", CComVariant(second)));
  ASSERT_EQ(S_OK, saved->Update());
  CComPtr<IDispatch> back;
  ASSERT_EQ(S_OK, PageOf(Reload(L"\\Restamped"), 1)->get_Annotation(ANN_STAMP, 1, &back));
  EXPECT_EQ(Get(back, L"StampID").lVal, second);
  // Checks the bitmap as well as the id: both must have moved to the second stamp.
  EXPECT_EQ(BytesOf(Get(back, L"Data")), other);
}

// Follows a public and a personal stamp through their whole life: made, found by name and by id,
// renamed, listed and deleted.
TEST_F(KindsAgainstEngine, StoredStampsAreMadeFoundRenamedListedAndDeleted) {
  const LONG approved = StoreStamp(L"Approved", Dib(16, 16, 0));
  const LONG mine = StoreStamp(L"Mine", Dib(8, 8, 1), false);
  CComQIPtr<IHVDatabase> db(repository);
  CComPtr<IDispatch> byName, byId, wrongKind;
  ASSERT_EQ(S_OK, db->GetPublicStampByName(CComBSTR(L"Approved"), &byName));
  LONG id = 0;
  CComQIPtr<IHVCommonStamp>(byName)->get_ID(&id);
  EXPECT_EQ(id, approved);
  // The id exists but belongs to a public stamp, so the personal lookup answers with an error of
  // its own.
  EXPECT_EQ(kHrStampOfOtherKind, db->GetPersonalStampByID(approved, &wrongKind));
  ASSERT_EQ(S_OK, db->GetPersonalStampByID(mine, &byId));
  CComQIPtr<IHVCommonStamp> personal(byId);
  CComBSTR owner;
  ASSERT_EQ(S_OK, personal->get_OwnerSID(&owner));
  // The text form of a Windows security identifier starts with S-1-, so the first four characters
  // suffice without knowing the user.
  EXPECT_EQ(std::wstring(owner.m_str, 4), L"S-1-");
  CComVariant data;
  ASSERT_EQ(S_OK, personal->get_Data(&data));
  EXPECT_EQ(BytesOf(data), Dib(8, 8, 1));
  // Renamed and given another bitmap with one update.
  ASSERT_EQ(S_OK, personal->put_Name(CComBSTR(L"Still mine")));
  // The stamp was stored with seed 1, so reading back seed 0 later proves that the bitmap changed
  // along with the name.
  ASSERT_EQ(S_OK, personal->put_Data(Bytes(Dib(8, 8, 0))));
  ASSERT_EQ(S_OK, personal->Update());
  CComPtr<IDispatch> renamed;
  ASSERT_EQ(S_OK, db->GetPersonalStampByName(CComBSTR(L"Still mine"), &renamed));
  // Emptied before it is used again, so the next comparison cannot pass on bytes left from the
  // first read.
  data.Clear();
  CComQIPtr<IHVCommonStamp>(renamed)->get_Data(&data);
  EXPECT_EQ(BytesOf(data), Dib(8, 8, 0));
  // A second stamp of one name is refused.
  CComPtr<IHVCommonStamp> twin;
  ASSERT_EQ(S_OK, CHVCommonStamp::CreateInstance(&twin));
  twin->put_Data(Bytes(Dib(8, 8, 0)));
  EXPECT_NE(S_OK, twin->Create(repository, CComBSTR(L"Approved"), VARIANT_TRUE));
  // Listed, then deleted.
  CComPtr<IDispatch> all;
  ASSERT_EQ(S_OK, db->GetAllPublicStamps(&all));
  CComQIPtr<IHVCollection> list(all);
  LONG count = 0;
  list->get_Count(&count);
  // One public stamp is left to list: the personal one does not belong here and the twin was not
  // stored.
  EXPECT_EQ(count, 1);
  CComVariant item;
  ASSERT_EQ(S_OK, list->get_Item(1, &item));
  ASSERT_EQ(item.vt, VT_DISPATCH);
  // A borrowed pointer; item keeps the stamp alive until the end of the test.
  IDispatch* first = item.pdispVal;
  CComBSTR name;
  CComQIPtr<IHVCommonStamp>(first)->get_Name(&name);
  EXPECT_EQ(std::wstring(name), L"Approved");
  ASSERT_EQ(S_OK, CComQIPtr<IHVCommonStamp>(first)->Delete());
  CComPtr<IDispatch> gone;
  // The lookup uses the id from before, which must no longer lead to a stamp.
  EXPECT_NE(S_OK, db->GetPublicStampByID(approved, &gone));
}

// Saves three texts one after another in a note that keeps its history, and expects the two
// earlier ones as revisions.
TEST_F(KindsAgainstEngine, ANoteThatKeepsItsHistoryListsItsEarlierTexts) {
  CComQIPtr<IHVDocument> doc = WithPage(L"Noted");
  CComQIPtr<IHVPage> page = PageOf(doc, 1);
  CComPtr<IDispatch> a;
  ASSERT_EQ(S_OK, page->AddAnnotation(ANN_STICKYNOTE, &a));
  CComQIPtr<IHVStickyNote> note(a);
  LONG revisions = 0;
  // A note without a stored counterpart has no history to ask for, so this must fail before the
  // first update.
  EXPECT_EQ(kHrNotIdentified, note->get_Revisions(&revisions)) << "not saved yet";
  ASSERT_EQ(S_OK, note->put_KeepHistory(VARIANT_TRUE));
  for (const wchar_t* text : {L"one", L"two", L"three"}) {
    // Each text gets its own update; texts set without one in between would not become separate
    // revisions.
    ASSERT_EQ(S_OK, note->put_Text(CComBSTR(text)));
    ASSERT_EQ(S_OK, page->Update()) << text;
  }
  CComPtr<IDispatch> back;
  ASSERT_EQ(S_OK, PageOf(Reload(L"\\Noted"), 1)->get_Annotation(ANN_STICKYNOTE, 1, &back));
  CComQIPtr<IHVStickyNote> read(back);
  ASSERT_EQ(S_OK, read->get_Revisions(&revisions));
  // Three texts were saved, the last is the note's current one, and so two remain as history.
  EXPECT_EQ(revisions, 2);
  CComPtr<IDispatch> historyObject;
  ASSERT_EQ(S_OK, read->get_RevisionHistory(&historyObject));
  CComQIPtr<IHVCollection> history(historyObject);
  LONG count = 0;
  history->get_Count(&count);
  ASSERT_EQ(count, 2);
  std::vector<std::wstring> texts;
  for (LONG i = 1; i <= count; ++i) {
    CComVariant item;
    ASSERT_EQ(S_OK, history->get_Item(i, &item));
    CComQIPtr<IHVStickyNoteRevision> revision(item.pdispVal);
    CComBSTR text, sid, user;
    revision->get_Text(&text);
    texts.emplace_back(text.m_str ? text.m_str : L"");
    ASSERT_EQ(S_OK, revision->get_SID(&sid));
    EXPECT_EQ(std::wstring(sid.m_str, 4), L"S-1-");
    EXPECT_EQ(S_OK, revision->get_UserName(&user));
    DATE when = 0;
    revision->get_Timestamp(&when);
    // A DATE counts days from the end of 1899, so 40000 is more than 109 years on and an unset
    // zero would fail.
    EXPECT_GT(when, 40000.0);
    CComPtr<IDispatch> owner;
    EXPECT_EQ(S_OK, revision->get_StickyNote(&owner));
    // The call succeeds but gives no object: a revision read from the history has no way back to
    // its note.
    EXPECT_FALSE(owner);
    // Revisions are there to be read, and an update of one is refused.
    EXPECT_EQ(kHrNoConnectionSet, revision->Update());
  }
  // The order counts as well: the oldest text comes first.
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"one", L"two"}));
  CComPtr<IHVStickyNoteRevision> unbound;
  // Made through its class and not by a history, so it has no revision behind it, and reading its
  // text must be refused.
  ASSERT_EQ(S_OK, CHVStickyNoteRevision::CreateInstance(&unbound));
  CComBSTR text;
  EXPECT_EQ(kHrNotIdentified, unbound->get_Text(&text));
}

}  // namespace
}  // namespace repoclient::content::testing
