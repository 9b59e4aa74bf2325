// Page images, thumbnails, text, text streams, word locations and the word
// stream against the scripted session: the exact requests, the reply
// formats and the failure paths.
#include <cstring>

#include "byte_arrays.h"
#include "content/document_pages.h"
#include "content/geometry.h"
#include "content/page.h"
#include "content/page_image.h"
#include "content/page_text.h"
#include "content/word_locations.h"
#include "content_test_support.h"
#include "hvtesting/temp_dir.h"
#include "oaidl_typeinfo.h"

namespace repoclient::content::testing {
namespace {

using Answer = hv::test::ScriptedSession::Answer;

// A part element with its values, or without children (no part).
PropVal Part(ULONG id, LONGLONG size, bool image = false) {
  // A negative size leaves the element bare, which is how a test says the page lacks this part.
  // Zero is different: the part is there with its size, etag and path but holds no bytes, as in
  // {0x2, 0} for the version's image.
  PropVal part(id, kKindElement);
  if (size < 0) return part;
  part.AddChild(I8(kIdSize, size));
  part.AddChild(Text(kIdEtag, L"e"));
  part.AddChild(Text(kIdFilePath, L"content/1"));
  // Only the image part carries dimensions. Each value is just its property id modulo 1000, a
  // filler that no test here compares.
  if (image)
    for (ULONG v : {kIdWidth, kIdHeight, kIdXdpi, kIdYdpi, kIdBpp}) part.AddChild(I4(v, static_cast<LONG>(v % 1000)));
  return part;
}

// Tests fill this by position, so the order of the fields matters: {0, -1, 4, 8} is flags 0, no
// image, 4 bytes of text and 8 bytes of locations. Fields left out stay at -1, an absent part.
struct PageValues {
  ULONG flags = 0;
  LONGLONG image = -1, text = -1, locations = -1;
};

// Builds the page listing the session answers with: a count of 1 and a single page with id p1,
// which is why the request targets below carry pgid=p1.
std::shared_ptr<PropVal> OnePageInfo(const PageValues& v) {
  auto tree = std::make_shared<PropVal>(kIdDocInfo, kKindElement);
  tree->AddChild(I8(kIdPageCount, 1));
  PropVal& info = tree->AddChild(PropVal(kIdPageInfo, kKindElement));
  PropVal page(kIdPage, kKindElement);
  page.AddChild(Text(kIdPageId, L"p1"));
  page.AddChild(I4(kIdPageNum, 1));
  page.AddChild(I4(kIdFlags, static_cast<LONG>(v.flags)));
  page.AddChild(Part(kIdImgPart, v.image, true));
  page.AddChild(Part(kIdTxtPart, v.text));
  page.AddChild(Part(kIdLocPart, v.locations));
  // The thumbnail part is absent in this listing, yet GetThumbnail still requests ppart=hvt, so
  // its tests don't depend on an entry here.
  page.AddChild(Part(kIdHvtPart, -1));
  info.AddChild(page);
  return tree;
}

// Without `type` the reply has no content type header at all. The loads behind IHVText accept such
// a reply for locations, while IHVPage::get_WordLocations refuses it unless the body is empty.
Answer Raw(std::string body, const wchar_t* type = nullptr) {
  Answer a;
  a.rawBody = std::move(body);
  if (type != nullptr) a.replyHeaders.emplace_back(kHeaderContentType, CComBSTR(type));
  return a;
}

// Converts unit by unit, so only ASCII survives. That is enough for the header values and for the
// label of a failed word splitting case, where other characters come out garbled without affecting
// the comparison.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Gives the first string header with this id. A missing header and an empty one both come back as
// an empty string, so compare with a non-empty value to prove that a header was sent.
std::string Header(const hv::test::ScriptedSession::Request& r, ULONG id) {
  for (const PropVal& h : r.headers)
    if (h.id == id && h.value.vt == VT_BSTR) return Narrow(h.value.bstrVal);
  return {};
}

// Shared route from a document or version to its single page and the parts of it. The helpers
// check with EXPECT because ASSERT can't be used in functions that return a value, so after a
// failure they carry on and may return a null pointer.
class PagePartsTest : public ContentTest {
 protected:
  // Page 1 of the document, with `values`.
  CComQIPtr<IHVPage> PageOf(IDispatch* owner, const PageValues& values, bool version = false) {
    // The listing has to be scripted before the pages are asked for. Replies a test needs for the
    // part itself are added after PageOf, so they line up behind this one.
    session_->AnswerTree(OnePageInfo(values));
    CComPtr<IDispatch> pagesDispatch;
    if (version) {
      // A version is not reached through IHVDocument::get_Pages, so its pages are built directly
      // from the connection and the owner.
      pagesDispatch = DocumentPagesOf(connection_, owner, false);
    } else {
      EXPECT_EQ(S_OK, CComQIPtr<IHVDocument>(owner)->get_Pages(&pagesDispatch));
    }
    CComPtr<IDispatch> page;
    EXPECT_EQ(S_OK, CComQIPtr<IHVDocumentPages>(pagesDispatch)->get_Item(1, &page));
    return CComQIPtr<IHVPage>(page);
  }
  // Calls the page getter given as a member pointer and queries the result for I. The calling
  // convention is part of the pointer type and has to match the COM declaration. A result that
  // lacks the interface comes back null without a failure here.
  template <class I>
  static CComQIPtr<I> Get(HRESULT (STDMETHODCALLTYPE IHVPage::*member)(IDispatch**), IHVPage* page) {
    CComPtr<IDispatch> d;
    EXPECT_EQ(S_OK, (page->*member)(&d));
    return CComQIPtr<I>(d);
  }
  CComQIPtr<IHVImage> ImageOf(IHVPage* page) { return Get<IHVImage>(&IHVPage::get_Image, page); }
  CComQIPtr<IHVText> TextOf(IHVPage* page) { return Get<IHVText>(&IHVPage::get_Text, page); }
  // Flattens the text into "word|delimiters" entries, so L"Hello, " becomes L"Hello|, ". Word
  // indexes start at 1. The holders are declared inside the loop because ATL's operator& expects
  // an empty one for each call.
  std::vector<std::wstring> Words(IHVText* text) {
    LONG count = 0;
    EXPECT_EQ(S_OK, text->get_WordCount(&count));
    std::vector<std::wstring> out;
    for (LONG i = 1; i <= count; ++i) {
      CComPtr<IDispatch> d;
      EXPECT_EQ(S_OK, text->get_Word(i, &d));
      CComBSTR t, delims;
      CComQIPtr<IHVWord>(d)->get_Text(&t);
      CComQIPtr<IHVWord>(d)->get_TrailingDelimiters(&delims);
      // An empty BSTR may be a null pointer, which must not reach the wstring constructor.
      out.push_back(std::wstring(t.m_str ? t.m_str : L"") + L"|" + (delims.m_str ? delims.m_str : L""));
    }
    return out;
  }
};

// ---- images ----

TEST_F(PagePartsTest, RotationGoesOutAsTheWholeFlagsAndTheMaskWithTheLockToken) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  LockDocument(doc, L"tok");
  // Flag 0x10 lies outside the two rotation bits. It is set so that the update can be seen to keep
  // it.
  CComQIPtr<IHVImage> image = ImageOf(PageOf(doc, {0x10, 100}));
  ASSERT_TRUE(image);
  EXPECT_EQ(E_INVALIDARG, image->put_Rotation(static_cast<Rotation_Amount>(45)));
  // Counted after the page has been fetched, so the comparison covers just the unchanged rotation
  // and its Update.
  size_t before = session_->RequestCount();
  ASSERT_EQ(S_OK, image->put_Rotation(DEGREES_0));  // as it is: nothing recorded
  ASSERT_EQ(S_OK, image->Update());
  EXPECT_EQ(before, session_->RequestCount());
  ASSERT_EQ(S_OK, image->put_Rotation(DEGREES_270));
  Rotation_Amount r = DEGREES_0;
  ASSERT_EQ(S_OK, image->get_Rotation(&r));
  EXPECT_EQ(DEGREES_270, r);
  ASSERT_EQ(S_OK, image->Update());
  auto patch = Last();
  EXPECT_EQ(L"PROPPATCH", patch.verb);
  EXPECT_EQ(L"/Doc?pgid=p1", patch.target);
  EXPECT_EQ("(<tok>)", Header(patch, kHeaderIf));
  ASSERT_TRUE(patch.body);
  std::vector<ULONG> ids;
  CollectIds(*patch.body, ids);
  EXPECT_EQ((std::vector<ULONG>{kIdPropertyUpdate, kIdSet, kIdProp, kIdFlags, kIdMask}), ids);
  // The body is the property update; its first child is the set element, and the first child of
  // that is the prop element holding the flags and the mask.
  const PropVal& prop = (*(*patch.body->children)[0].children)[0];
  // 270 degrees is stored as 2 in the low two bits, so 0x10 becomes 0x10 | 2 = 0x12. The mask of 3
  // beside it names those two bits as the ones to change.
  EXPECT_EQ(0x12u, (*prop.children)[0].value.ulVal);
  EXPECT_EQ(3, (*prop.children)[1].value.lVal);
  // The old rotation bits are cleared before the new ones go in: 0x13 loses its 3 and gains 1 for
  // 180 degrees, giving 0x11. The stored codes don't follow the angle: 0, 1, 2 and 3 stand for 0,
  // 180, 270 and 90 degrees.
  EXPECT_EQ(FlagsWithRotation(0x13, DEGREES_180), 0x11u);
  // Bits above the lowest two are ignored: 0x7 & 3 is 3, which is 90 degrees.
  EXPECT_EQ(DEGREES_90, RotationOf(0x7));
}

TEST_F(PagePartsTest, AVersionsImageIsReadOnlyAndHasNoStreamsOfItsOwnLock) {
  VersionDouble version(7, 2);
  // Size 0 gives an image part without bytes, which is why the read stream is refused and IsEmpty
  // is true below. Flags 0x2 hold the code for 270 degrees.
  CComQIPtr<IHVImage> image = ImageOf(PageOf(&version, {0x2, 0}, true));
  ASSERT_TRUE(image);
  Rotation_Amount r = DEGREES_0;
  EXPECT_EQ(S_OK, image->get_Rotation(&r));
  EXPECT_EQ(DEGREES_270, r);
  // Reading the rotation works on a version; changing it or asking for a write stream is refused
  // at the call itself, not at a later Update.
  EXPECT_EQ(kHrActionNotPermitted, image->put_Rotation(DEGREES_90));
  CComPtr<IDispatch> none;
  EXPECT_EQ(kHrActionNotPermitted, image->get_WriteStream(&none));
  EXPECT_EQ(kHrNoImageData, image->get_ReadStream(&none));
  EXPECT_EQ(L"/%2bHV/version/7/2?pgid=p1", static_cast<CHVServerImage*>(image.p)->GetObjectUrl().CopyRequestTarget());
  VARIANT_BOOL empty = VARIANT_FALSE;
  EXPECT_EQ(S_OK, image->get_IsEmpty(&empty));
  EXPECT_EQ(VARIANT_TRUE, empty);
}

TEST_F(PagePartsTest, TheUploadStartsWithTheFourthByteAndACloseWithoutItFails) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVPage> page = PageOf(doc, {0, 100});
  // Asks the page for its image and a write stream on each call, so the cases below don't share a
  // stream.
  auto writer = [&] {
    CComPtr<IDispatch> d;
    EXPECT_EQ(S_OK, ImageOf(page)->get_WriteStream(&d));
    return CComQIPtr<IHVImageWriteStream>(d);
  };
  CComQIPtr<IHVImageWriteStream> stream = writer();
  // The declared size is checked on opening: 3 is below the 4-byte minimum. The stream can still
  // be opened properly afterwards.
  EXPECT_EQ(kHrImageTooSmall, stream->Open(3));
  ASSERT_EQ(S_OK, stream->Open(10));
  // Three bytes, "a" and "bc", are held back without a request. The next write takes the total
  // past four and starts the PUT, which must then also carry the held bytes, as the full upload
  // below shows.
  size_t before = session_->RequestCount();
  ASSERT_EQ(S_OK, stream->Write(ByteArray("a")));
  ASSERT_EQ(S_OK, stream->Write(ByteArray("bc")));
  EXPECT_EQ(before, session_->RequestCount());
  ASSERT_EQ(S_OK, stream->Write(ByteArray("defghij")));
  ASSERT_EQ(S_OK, stream->Close());
  auto put = Last();
  EXPECT_EQ(L"PUT", put.verb);
  EXPECT_EQ(L"/Doc?pgid=p1&ppart=img", put.target);
  // The body length is the 10 given to Open, since the request starts before the remaining bytes
  // are known.
  EXPECT_EQ(10u, put.bodyLength);
  EXPECT_EQ("abcdefghij", put.upload);
  EXPECT_TRUE(put.ended);
  // A 4-byte image ends with its fourth byte: no empty write after it.
  stream = writer();
  ASSERT_EQ(S_OK, stream->Open(4));
  ASSERT_EQ(S_OK, stream->Write(ByteArray("wxyz")));
  EXPECT_EQ(S_OK, stream->Close());
  EXPECT_EQ("wxyz", Last().upload);
  // Fewer than 4 bytes: nothing is sent, and the close does not report a
  // stored image.
  stream = writer();
  // Counted before Open here, so this also shows that opening the stream sends nothing.
  before = session_->RequestCount();
  ASSERT_EQ(S_OK, stream->Open(10));
  ASSERT_EQ(S_OK, stream->Write(ByteArray("ab")));
  EXPECT_EQ(kHrImageTooSmall, stream->Close());
  EXPECT_EQ(before, session_->RequestCount());
  // Closing a stream never opened has nothing to report.
  EXPECT_EQ(S_OK, writer()->Close());
}

TEST_F(PagePartsTest, ReadStreamReadsThePartAndHasNoAnnotatedData) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVImage> image = ImageOf(PageOf(doc, {0, 5}));
  CComPtr<IDispatch> d;
  ASSERT_EQ(S_OK, image->get_ReadStream(&d));
  CComQIPtr<IHVImageReadStream> stream(d);
  LONGLONG length = 0;
  EXPECT_EQ(S_OK, stream->get_DataLength(&length));
  // The length comes from the page listing and needs no request. The reply scripted next is
  // longer, 8 bytes against 5, and ReadData still returns all of it.
  EXPECT_EQ(5, length);
  session_->AddAnswer(Raw("12345678"));
  ASSERT_EQ(S_OK, stream->Open());
  // The GET goes out with Open, before any data is read.
  EXPECT_EQ(L"/Doc?pgid=p1&ppart=img", Last().target);
  CComVariant data;
  // The 100 is an upper limit, and a shorter reply is returned as it is.
  ASSERT_EQ(S_OK, stream->ReadData(100, &data));
  EXPECT_EQ("12345678", BytesOf(data));
  CComVariant annotated;
  EXPECT_EQ(E_NOTIMPL, stream->ReadAnnotatedData(VARIANT_TRUE, VARIANT_TRUE, &annotated));
  EXPECT_EQ(VT_EMPTY, annotated.vt);
}

TEST_F(PagePartsTest, ThumbnailReplyHeadGivesTheSizesAndTheKind) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVImage> image = ImageOf(PageOf(doc, {0, 100}));
  CComPtr<IDispatch> none;
  // Sixteen bytes are only as long as the head used below and leave nothing for the image data, so
  // the call fails.
  session_->AddAnswer(Raw(std::string(16, '\0')));
  EXPECT_EQ(kHrPortionMissing, image->GetThumbnail(&none));
  // The head is 16 bytes: 11 that this test doesn't look at, then width and height as
  // little-endian 16-bit values and one byte for the kind. 40 01 is 0x0140 = 320 and F0 00 is 240.
  // The data starts right after it.
  std::string reply(11, 'z');
  // "D" is kept apart because it is a hex digit and would be read as part of the \x09 escape. The
  // explicit length of 5 keeps the zero byte.
  reply += std::string("\x40\x01\xF0\x00\x09", 5) + "D";
  session_->AddAnswer(Raw(reply));
  CComPtr<IDispatch> d;
  ASSERT_EQ(S_OK, image->GetThumbnail(&d));
  EXPECT_EQ(L"/Doc?pgid=p1&ppart=hvt", Last().target);
  EXPECT_EQ(L"GET", Last().verb);
  CComQIPtr<IHVThumbnail> thumb(d);
  LONG x = 0, y = 0;
  Thumbnail_Compression kind = TCOMPRESS_NONE;
  EXPECT_EQ(S_OK, thumb->get_XSize(&x));
  EXPECT_EQ(S_OK, thumb->get_YSize(&y));
  EXPECT_EQ(S_OK, thumb->get_CompressionType(&kind));
  EXPECT_EQ(320, x);
  EXPECT_EQ(240, y);
  EXPECT_EQ(9, static_cast<int>(kind));
  CComVariant data;
  ASSERT_EQ(S_OK, thumb->get_Data(&data));
  EXPECT_EQ("D", BytesOf(data));
  // A version's image has no lock object: no request at all.
  VersionDouble version(7, 2);
  CComQIPtr<IHVImage> versionImage = ImageOf(PageOf(&version, {0, 100}, true));
  size_t before = session_->RequestCount();
  EXPECT_EQ(kHrNotIdentified, versionImage->GetThumbnail(&none));
  EXPECT_EQ(before, session_->RequestCount());
}

// ---- text ----

TEST(WordSplitting, WordsAreWordCharactersFollowedByTheirDelimiters) {
  struct Case {
    const wchar_t* text;
    std::vector<std::wstring> words;
  } cases[] = {
      {L"Hello, world!", {L"Hello|, ", L"world|!"}},
      {L"ab@cd,ef", {L"ab@cd|,", L"ef|"}},
      {L"co-op", {L"co|-", L"op|"}},
      {L"x\u00B2 y", {L"x|\u00B2 ", L"y|"}},
      {L"\u0192\u00B9\u00B3 a\u00E9", {L"|\u0192\u00B9\u00B3 ", L"a\u00E9|"}},
      {L"  abc", {L"|  ", L"abc|"}},
  };
  for (const Case& c : cases) {
    WordCursor cursor{c.text, 0};
    std::vector<std::wstring> got;
    std::wstring w, d;
    while (!cursor.AtEnd()) {
      SplitWordAndDelimiters(cursor, w, d);
      got.push_back(w + L"|" + d);
    }
    EXPECT_EQ(c.words, got) << Narrow(c.text);
    // Splitting at the end of the text throws an HRESULT, so callers have to test AtEnd first, as
    // the loop above does.
    EXPECT_THROW(SplitWordAndDelimiters(cursor, w, d), HRESULT);
  }
}

// The first body has five bytes: the mark, one whole unit and a stray byte that is dropped, giving
// "A". The third has no mark and is read as little-endian.
TEST_F(PagePartsTest, TextLoadsOnceTakingTheLocationsByIndexAndDecodingEitherByteOrder) {
  struct Case {
    std::string body;
    const wchar_t* text;
  } cases[] = {
      {std::string("\xFF\xFE\x41\x00\x42", 5), L"A"},
      // A big-endian mark: the units are swapped, not read as U+4100.
      {std::string("\xFE\xFF\x00\x41\x00\x42", 6), L"AB"},
      {std::string(" \0 \0a\0b\0c\0", 10), L"  abc"},
  };
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  for (const Case& c : cases) {
    CComQIPtr<IHVText> text = TextOf(PageOf(doc, {0, -1, static_cast<LONGLONG>(c.body.size()), 8}));
    // The text is requested before the locations, so the replies must be scripted in that order.
    session_->AddAnswer(Raw(c.body));
    session_->AddAnswer(Raw(std::string("\x0A\x00\x14\x00\x1E\x00\x28\x00", 8)));
    CComBSTR value;
    ASSERT_EQ(S_OK, text->get_Text(&value));
    EXPECT_STREQ(c.text, value);
    auto requests = session_->Requests();
    EXPECT_EQ(L"/Doc?pgid=p1&ppart=txt", requests[requests.size() - 2].target);
    EXPECT_EQ(L"/Doc?pgid=p1&ppart=loc", requests.back().target);
    size_t before = session_->RequestCount();
    LONG count = 0;
    ASSERT_EQ(S_OK, text->get_WordCount(&count));
    // The first getter loaded both parts, so counting the words afterwards needs no request.
    EXPECT_EQ(before, session_->RequestCount());
  }
  // The two-space text: an empty word without a record, then "abc" with
  // record 0; a zero record is added for the second word.
  CComQIPtr<IHVText> text = TextOf(PageOf(doc, {0, -1, 10, 8}));
  session_->AddAnswer(Raw(cases[2].body));
  session_->AddAnswer(Raw(std::string("\x0A\x00\x14\x00\x1E\x00\x28\x00", 8)));
  EXPECT_EQ((std::vector<std::wstring>{L"|  ", L"abc|"}), Words(text));
  CComPtr<IDispatch> second;
  ASSERT_EQ(S_OK, text->get_Word(2, &second));
  CComPtr<IDispatch> rect;
  CComQIPtr<IHVWord>(second)->get_Dimensions(&rect);
  HVRectStruct r{};
  CComQIPtr<IHVRectangle>(rect)->get_Dimensions(&r);
  // A record holds left, top, width and height: 10, 20, 30, 40. The bottom edge is 20 + 40 = 60,
  // and the left edge shows that "abc" took the stored record although it is the second word.
  EXPECT_EQ(10, r.Left);
  EXPECT_EQ(60, r.Bottom);
  EXPECT_EQ(2u, static_cast<CHVText*>(text.p)->records().size());
  CComPtr<IDispatch> none;
  // Indexes run from 1 to the word count, so 0 and 3 are both outside a text of two words.
  EXPECT_EQ(kHrIndexOutOfRange, text->get_Word(0, &none));
  EXPECT_EQ(kHrIndexOutOfRange, text->get_Word(3, &none));
}

TEST_F(PagePartsTest, TextPutBeforeTheLoadIsKeptAndTheUpdateResendsTheStoredLocations) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  LockDocument(doc, L"tok");
  const std::string location("\x01\x00\x02\x00\x03\x00\x04\x00", 8);
  CComQIPtr<IHVText> text = TextOf(PageOf(doc, {0, -1, 4, 8}));
  // Set while the stored text is still unread. The getter below triggers the load, which brings in
  // the locations but must not overwrite this text.
  ASSERT_EQ(S_OK, text->put_Text(CComBSTR(L"new words")));
  session_->AddAnswer(Raw(std::string("o\0l\0", 4)));
  session_->AddAnswer(Raw(location));
  CComBSTR value;
  ASSERT_EQ(S_OK, text->get_Text(&value));
  EXPECT_STREQ(L"new words", value);
  ASSERT_EQ(S_OK, text->Update());
  auto requests = session_->Requests();
  // Update sends two PUTs, the text first and then the locations.
  auto putText = requests[requests.size() - 2], putLocations = requests.back();
  EXPECT_EQ(L"PUT", putText.verb);
  EXPECT_EQ(L"/Doc?pgid=p1&ppart=txt", putText.target);
  // Nine characters give 18 bytes of UTF-16LE, without a byte order mark. The length is explicit
  // because of the zero bytes.
  EXPECT_EQ(std::string("n\0e\0w\0 \0w\0o\0r\0d\0s\0", 18), putText.upload);
  EXPECT_EQ("text/plain;charset=utf-16le", Header(putText, kHeaderContentType));
  EXPECT_EQ("(<tok>)", Header(putText, kHeaderIf));
  EXPECT_EQ(L"/Doc?pgid=p1&ppart=loc", putLocations.target);
  EXPECT_EQ("application/vnd.halvorn.loc", Header(putLocations, kHeaderContentType));
  // The stored record and a zero record for the second word.
  EXPECT_EQ(location + std::string(8, '\0'), putLocations.upload);
  // An Update of a text never loaded loads first: the locations are not
  // replaced by an empty body.
  CComQIPtr<IHVText> fresh = TextOf(PageOf(doc, {0, -1, 4, 8}));
  ASSERT_EQ(S_OK, fresh->put_Text(CComBSTR(L"z")));
  session_->AddAnswer(Raw(std::string("o\0l\0", 4)));
  session_->AddAnswer(Raw(location));
  ASSERT_EQ(S_OK, fresh->Update());
  // "z" is a single word and one record was stored, so that record goes back unchanged.
  EXPECT_EQ(location, session_->Requests().back().upload);
}

TEST_F(PagePartsTest, AppendWordChecksTheDelimitersBetweenWords) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVText> text = TextOf(PageOf(doc, {0, -1, 4, -1}));
  // The stored text "x " ends in a delimiter, which is what lets the first append succeed. There
  // is no locations part, so one reply is enough.
  session_->AddAnswer(Raw(std::string("x\0 \0", 4)));
  auto word = [](const wchar_t* t, const wchar_t* d, HVRectStruct r = {0, 0, 0, 0}) {
    return CHVWord::CreateForDispatch(r, t, d);
  };
  ASSERT_EQ(S_OK, text->AppendWord(word(L"abc", L" ", {10, 20, 50, 35})));
  // The right and bottom edges are turned into sizes: {10, 20, 50, 35} is stored as 10, 20, 50 -
  // 10 = 40 and 35 - 20 = 15.
  EXPECT_EQ(std::string("\x0A\x00\x14\x00\x28\x00\x0F\x00", 8),
            EncodeLocations({static_cast<CHVText*>(text.p)->records().back()}));
  // Accepted because "abc" brought a trailing space. "def" brings none, so the next append is
  // refused.
  ASSERT_EQ(S_OK, text->AppendWord(word(L"def", L"")));
  EXPECT_EQ(kHrNoDelimiterBeforeWord, text->AppendWord(word(L"g", L"")));
  // The word itself is checked before the end of the text: "def" still has no delimiter after it,
  // yet these calls report what is wrong with the word. None of the refused calls changes the
  // text, as the comparison below shows.
  EXPECT_EQ(kHrWordDelimiterGroups, text->AppendWord(word(L"a b", L"")));
  EXPECT_EQ(kHrEmptyWord, text->AppendWord(word(L"", L"")));
  EXPECT_EQ(E_INVALIDARG, text->AppendWord(nullptr));
  CComBSTR value;
  ASSERT_EQ(S_OK, text->get_Text(&value));
  EXPECT_STREQ(L"x abc def", value);
  // A text put over one that loaded no words: the last word comes from the
  // text itself.
  CComQIPtr<IHVText> empty = TextOf(PageOf(doc, {0, -1, -1, -1}));
  LONG count = -1;
  // This loads the text while it has no parts, so the word list is settled as empty before the
  // text is put.
  ASSERT_EQ(S_OK, empty->get_WordCount(&count));
  ASSERT_EQ(0, count);
  ASSERT_EQ(S_OK, empty->put_Text(CComBSTR(L"one two")));
  EXPECT_EQ(kHrNoDelimiterBeforeWord, empty->AppendWord(word(L"three", L"")));
  ASSERT_EQ(S_OK, empty->put_Text(CComBSTR(L"one two, ")));
  EXPECT_EQ(S_OK, empty->AppendWord(word(L"three", L"")));
}

TEST_F(PagePartsTest, EveryTextGetterAnswersANullOutPointer) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVText> text = TextOf(PageOf(doc, {0, -1, -1, -1}));
  EXPECT_EQ(E_POINTER, text->get_Text(nullptr));
  EXPECT_EQ(E_POINTER, text->get_WordCount(nullptr));
  // The text has no words, so index 1 is out of range too; the null pointer is reported first.
  EXPECT_EQ(E_POINTER, text->get_Word(1, nullptr));
  EXPECT_EQ(E_POINTER, text->get_IsEmpty(nullptr));
  EXPECT_EQ(E_POINTER, text->get_MimeType(nullptr));
  EXPECT_EQ(E_POINTER, text->get_IsAnsi(nullptr));
  EXPECT_EQ(E_POINTER, text->get_PageNum(nullptr));
  EXPECT_EQ(E_POINTER, text->get_Document(nullptr));
  CComPtr<IDispatch> none;
  EXPECT_EQ(kHrNoTextData, text->get_ReadStream(&none));
  VARIANT_BOOL empty = VARIANT_FALSE;
  EXPECT_EQ(S_OK, text->get_IsEmpty(&empty));
  EXPECT_EQ(VARIANT_TRUE, empty);
}

// ---- text streams ----

class TextWriteStreamTest : public PagePartsTest {
 protected:
  void SetUp() override {
    doc_ = Document(L"\\Doc", 7);
    // The page starts without a text part, so what the tests find stored comes from the write
    // stream alone.
    text_ = TextOf(PageOf(doc_, {0, -1, -1, -1}));
  }
  CComQIPtr<IHVTextWriteStream> Writer() {
    CComPtr<IDispatch> d;
    EXPECT_EQ(S_OK, text_->get_WriteStream(&d));
    return CComQIPtr<IHVTextWriteStream>(d);
  }
  // What a stream stores for `writes`.
  std::string Stored(std::initializer_list<std::string> writes) {
    CComQIPtr<IHVTextWriteStream> stream = Writer();
    // The announced 100 bytes are more than the cases write. Closing early is no error, and the
    // upload has the length of the converted text.
    EXPECT_EQ(S_OK, stream->Open(100));
    for (const std::string& w : writes) EXPECT_EQ(S_OK, stream->Write(ByteArray(w)));
    // Counted after the writes, so the comparison shows that the close itself sends exactly one
    // request.
    size_t before = session_->RequestCount();
    EXPECT_EQ(S_OK, stream->Close());
    EXPECT_EQ(before + 1, session_->RequestCount());
    EXPECT_EQ(L"/Doc?pgid=p1&ppart=txt", Last().target);
    return Last().upload;
  }
  CComPtr<IDispatch> doc_;
  CComQIPtr<IHVText> text_;
};

// The signature at the start of the data selects the source encoding. Input with a mark is stored
// with the FF FE mark; "AB" has none and is stored without one. An empty first write doesn't
// settle the encoding, and a UTF-8 character split over two writes, C3 then A9, is joined into E9
// 00.
TEST_F(TextWriteStreamTest, EachEncodingIsStoredAsUtf16LittleEndian) {
  struct Case {
    // An initializer_list only refers to its elements. They live as long as `cases` because the
    // lists are initialized in place there; a copied Case would not extend that.
    std::initializer_list<std::string> writes;
    std::string stored;
  } cases[] = {
      {{"\xEF\xBB\xBF\x41"}, std::string("\xFF\xFE\x41\x00", 4)},
      {{std::string("\xFE\xFF\x00\x41", 4)}, std::string("\xFF\xFE\x41\x00", 4)},
      {{std::string("\xFF\xFE\x41\x00", 4)}, std::string("\xFF\xFE\x41\x00", 4)},
      {{"AB"}, std::string("A\0B\0", 4)},
      {{"", "AB"}, std::string("A\0B\0", 4)},
      {{"\xEF\xBB\xBFx\xC3", "\xA9"}, std::string("\xFF\xFEx\0\xE9\0", 6)},
      // A sequence the last write leaves unfinished ends as a replacement
      // character rather than disappearing.
      {{"\xEF\xBB\xBFx\xC3"}, std::string("\xFF\xFEx\0\xFD\xFF", 6)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.stored, Stored(c.writes));
  // The stream object starts afresh after a close: a later text without a
  // signature is converted again.
  CComQIPtr<IHVTextWriteStream> stream = Writer();
  // The "a" is a separate literal because it is a hex digit and would otherwise join the \xBF
  // escape.
  for (const char* bytes : {"\xEF\xBB\xBF" "a", "b"}) {
    ASSERT_EQ(S_OK, stream->Open(10));
    ASSERT_EQ(S_OK, stream->Write(ByteArray(bytes)));
    ASSERT_EQ(S_OK, stream->Close());
  }
  EXPECT_EQ(std::string("b\0", 2), Last().upload);
}

TEST_F(TextWriteStreamTest, TheTextSizeIsWhatWasStoredAndAReleasedStreamSendsNothing) {
  CComQIPtr<IHVTextWriteStream> stream = Writer();
  // The limit applies to the size announced to Open: 1048577 is one byte over 1 MiB. The stream
  // can be opened again after the refusal.
  EXPECT_EQ(kHrTextTooLarge, stream->Open(1048577));
  ASSERT_EQ(S_OK, stream->Open(3));
  ASSERT_EQ(S_OK, stream->Write(ByteArray("ABC")));
  ASSERT_EQ(S_OK, stream->Close());
  // Three bytes went in, but the converted text is 6 bytes, and the text object reports that
  // stored size.
  EXPECT_EQ(6, static_cast<CHVText*>(text_.p)->textSize());
  // A second Close, or one without Open, has nothing to send.
  size_t before = session_->RequestCount();
  EXPECT_EQ(S_OK, stream->Close());
  EXPECT_EQ(S_OK, Writer()->Close());
  {
    // Leaving this block releases the stream unclosed, with 7 of its 10 bytes written. Only Close
    // sends a text, so nothing partial replaces the stored one.
    CComQIPtr<IHVTextWriteStream> abandoned = Writer();
    ASSERT_EQ(S_OK, abandoned->Open(10));
    ASSERT_EQ(S_OK, abandoned->Write(ByteArray("partial")));
  }
  EXPECT_EQ(before, session_->RequestCount());
}

TEST_F(PagePartsTest, TextReadStreamExportsWithAByteOrderMark) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVText> text = TextOf(PageOf(doc, {0, -1, 2, -1}));
  CComPtr<IDispatch> d;
  ASSERT_EQ(S_OK, text->get_ReadStream(&d));
  hv::test::TempDir dir;
  std::string path = (dir.path() / "t.txt").string();
  // The reply carries no mark; the FF FE in the exported file is added by Export.
  session_->AddAnswer(Raw(std::string("A\0", 2)));
  ASSERT_EQ(S_OK, CComQIPtr<IHVTextReadStream>(d)->Export(CComBSTR(std::wstring(path.begin(), path.end()).c_str())));
  EXPECT_EQ(L"/Doc?pgid=p1&ppart=txt", Last().target);
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  // Larger than the four bytes expected, so surplus output would show up in the comparison.
  char bytes[8] = {};
  size_t n = std::fread(bytes, 1, sizeof bytes, f);
  std::fclose(f);
  EXPECT_EQ(std::string("\xFF\xFE\x41\x00", 4), std::string(bytes, n));
}

// ---- word locations ----

TEST(WordLocationBody, RecordsOfEightBytesBothWays) {
  // Two records and one stray byte, which decoding ignores. The second record has left and width
  // FF FF; they are read as unsigned, so the right edge is 65535 + 65535 = 131070.
  std::string body("\x0A\x00\x14\x00\x1E\x00\x28\x00\xFF\xFF\x00\x00\xFF\xFF\x01\x00\x07", 17);
  std::vector<HVRectStruct> r = DecodeLocations(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(10, r[0].Left);
  EXPECT_EQ(20, r[0].Top);
  EXPECT_EQ(40, r[0].Right);
  EXPECT_EQ(60, r[0].Bottom);
  EXPECT_EQ(131070, r[1].Right);
  EXPECT_EQ(body.substr(0, 16), EncodeLocations(r));
  // The width is kept to 16 bits: with left 5 and right 3 it is -2, which goes out as FE FF.
  EXPECT_EQ(std::string("\x05\x00\x00\x00\xFE\xFF\x00\x00", 8), EncodeLocations({{5, 0, 3, 0}}));
}

class WordLocationsTest : public PagePartsTest {
 protected:
  // Expects the read to succeed, so replies meant to be refused are scripted and requested
  // directly in the test.
  CComQIPtr<IHVWordLocations> LocationsOf(IHVPage* page, Answer reply) {
    session_->AddAnswer(std::move(reply));
    CComPtr<IDispatch> d;
    EXPECT_EQ(S_OK, page->get_WordLocations(&d));
    return CComQIPtr<IHVWordLocations>(d);
  }
};

TEST_F(WordLocationsTest, TheReplyTypeIsCheckedAndAFailedReadIsReadAgain) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVPage> page = PageOf(doc, {0, -1, -1, 8});
  CComPtr<IDispatch> d;
  // The type must match as a whole: the added charset parameter is enough to refuse it, and so is
  // a missing type. Only letter case is ignored, as the third reply shows.
  session_->AddAnswer(Raw(std::string(8, '\1'), L"application/vnd.halvorn.loc; charset=x"));
  EXPECT_EQ(kHrBadResponse, page->get_WordLocations(&d));
  session_->AddAnswer(Raw(std::string(8, '\1')));
  EXPECT_EQ(kHrBadResponse, page->get_WordLocations(&d));
  CComQIPtr<IHVWordLocations> locations = LocationsOf(page, Raw(std::string(8, '\1'), L"Application/VND.Halvorn.LOC"));
  ASSERT_TRUE(locations);
  EXPECT_EQ(L"/Doc?pgid=p1&ppart=loc", Last().target);
  LONG count = 0;
  EXPECT_EQ(S_OK, locations->get_Count(&count));
  EXPECT_EQ(1, count);
  CComPtr<IDispatch> again;
  // After a successful read the page hands out the same object again. The failed attempts left
  // nothing behind, which is why the third call could still read.
  ASSERT_EQ(S_OK, page->get_WordLocations(&again));
  EXPECT_EQ(CComPtr<IDispatch>(locations).p, again.p);
  // An empty reply needs no type.
  CComQIPtr<IHVWordLocations> none = LocationsOf(PageOf(doc, {0, -1, -1, 0}), Raw(""));
  EXPECT_EQ(S_OK, none->get_Count(&count));
  EXPECT_EQ(0, count);
}

TEST_F(WordLocationsTest, AppendedLocationsGoOutWithTheNextUpdate) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  LockDocument(doc, L"tok");
  const std::string record("\x0A\x00\x14\x00\x1E\x00\x28\x00", 8);
  CComQIPtr<IHVWordLocations> locations =
      LocationsOf(PageOf(doc, {0, -1, -1, 8}), Raw(record, L"application/vnd.halvorn.loc"));
  CComPtr<IDispatch> none;
  // Indexes start at 1 and one location is stored, so 0 and 2 are both outside.
  EXPECT_EQ(kHrIndexOutOfRange, locations->get_Item(0, &none));
  EXPECT_EQ(kHrIndexOutOfRange, locations->get_Item(2, &none));
  EXPECT_EQ(kHrIndexOutOfRange, locations->RemoveLocation(2));
  EXPECT_EQ(E_INVALIDARG, locations->AppendLocation(nullptr));
  CComPtr<IDispatch> added(static_cast<IHVRectangle*>(CHVRectangle::Create(HVRectStruct{1, 2, 3, 4})));
  // CComPtr adds its own reference to the raw pointer, so the one that came with Create is given
  // up here. Without this the rectangle would leak.
  added.p->Release();
  ASSERT_EQ(S_OK, locations->AppendLocation(added));
  SAFEARRAY* all = nullptr;
  ASSERT_EQ(S_OK, locations->get_AllLocations(&all));
  LONG upper = -1;
  SafeArrayGetUBound(all, 1, &upper);
  EXPECT_EQ(0, upper);  // not folded before Update
  SafeArrayDestroy(all);
  ASSERT_EQ(S_OK, locations->Update());
  auto put = Last();
  EXPECT_EQ(L"PUT", put.verb);
  EXPECT_EQ(L"/Doc?pgid=p1&ppart=loc", put.target);
  EXPECT_EQ("(<tok>)", Header(put, kHeaderIf));
  // The stored record comes first and the appended one after it. {1, 2, 3, 4} becomes left 1, top
  // 2, width 2 and height 2.
  EXPECT_EQ(record + std::string("\x01\x00\x02\x00\x02\x00\x02\x00", 8), put.upload);
  // A byte array: 16 bytes a location, the rest ignored.
  CComVariant bytes = ByteArray(std::string(33, '\0'));
  // 33 bytes make two locations of four 32-bit values each, with one byte left over. They replace
  // the two already there; appending them would give a count of 4.
  ASSERT_EQ(S_OK, locations->put_AllLocations(bytes.parray));
  LONG count = 0;
  ASSERT_EQ(S_OK, locations->get_Count(&count));
  EXPECT_EQ(2, count);
  CComVariant words = ByteArray("");
  SAFEARRAY* shorts = SafeArrayCreateVector(VT_I2, 0, 4);
  EXPECT_EQ(E_INVALIDARG, locations->put_AllLocations(shorts));
  SafeArrayDestroy(shorts);
}

TEST_F(WordLocationsTest, MoreLocationsThanAReadTakesBackAreRefused) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVWordLocations> locations = LocationsOf(PageOf(doc, {0, -1, -1, 0}), Raw(""));
  // One location over the limit. Putting them is accepted and only Update refuses, before any
  // request is sent.
  SAFEARRAYBOUND bound{static_cast<ULONG>(CHVWordLocations::kMostLocations + 1), 0};
  SAFEARRAY* many =
      SafeArrayCreateEx(VT_RECORD, 1, &bound, hv::idl::RecordInfoOf(hv::idl::Described<HVRectStruct>::desc));
  ASSERT_EQ(S_OK, locations->put_AllLocations(many));
  // The locations have taken their own copy by now: Update still finds too many after the array is
  // gone.
  SafeArrayDestroy(many);
  size_t before = session_->RequestCount();
  EXPECT_EQ(kHrLocationsTooLarge, locations->Update());
  EXPECT_EQ(before, session_->RequestCount());
}

TEST_F(WordLocationsTest, AVersionsLocationsAreReadOnly) {
  VersionDouble version(7, 2);
  CComQIPtr<IHVWordLocations> locations = LocationsOf(PageOf(&version, {0, -1, -1, 0}, true), Raw(""));
  ASSERT_TRUE(locations);
  // Reading goes through the version's own URL and is allowed.
  EXPECT_EQ(L"/%2bHV/version/7/2?pgid=p1&ppart=loc", Last().target);
  CComPtr<IDispatch> added(static_cast<IHVRectangle*>(CHVRectangle::Create(HVRectStruct{1, 2, 3, 4})));
  added.p->Release();
  EXPECT_EQ(kHrActionNotPermitted, locations->AppendLocation(added));
  // Refused although nothing was appended, so Update doesn't quietly succeed for want of changes.
  EXPECT_EQ(kHrActionNotPermitted, locations->Update());
}

// ---- word stream ----

TEST_F(PagePartsTest, WordStreamGivesEachWordWithItsDelimiters) {
  // The stream works on the text handed to it, with no page involved.
  CComPtr<IDispatch> d = CHVWordStream::CreateForDispatch(connection_, CComBSTR(L"Hello, world!"));
  CComQIPtr<IHVWordStream> stream(d);
  std::vector<std::wstring> got;
  VARIANT_BOOL more = VARIANT_FALSE;
  while (SUCCEEDED(stream->get_HasNext(&more)) && more) {
    CComBSTR w;
    ASSERT_EQ(S_OK, stream->NextWord(&w));
    got.emplace_back(w.m_str);
  }
  EXPECT_EQ((std::vector<std::wstring>{L"Hello, ", L"world!"}), got);
  CComBSTR none;
  // Reading past the last word is an error, not an empty word, so callers ask HasNext first.
  EXPECT_EQ(kHrNoMoreWords, stream->NextWord(&none));
  // A null text is accepted and leaves the stream with no words.
  ASSERT_EQ(S_OK, stream->ResetText(nullptr));
  EXPECT_EQ(kHrNoMoreWords, stream->NextWord(&none));
  // A new text starts again from its first word, even after the old one was used up.
  ASSERT_EQ(S_OK, stream->ResetText(CComBSTR(L"x@y z")));
  CComBSTR first;
  ASSERT_EQ(S_OK, stream->NextWord(&first));
  EXPECT_STREQ(L"x@y ", first);
}

}  // namespace
}  // namespace repoclient::content::testing
