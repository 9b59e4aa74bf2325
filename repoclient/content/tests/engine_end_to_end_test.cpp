// The content classes against the local engine: a 200 MB electronic file
// uploaded through the stream and read back byte for byte without the
// client's memory growing with it, a stream that fails half way leaving
// the session usable, and a 300-page document whose page runs are moved,
// copied and deleted, with its statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "content/content_ids.h"
#include "engine_content_fixture.h"
#include "hvtesting/process_status.h"

namespace repoclient::content::testing {
namespace {

// The bytes of the generated file at `offset`: no two neighbouring
// 8-byte words alike, so a lost or doubled chunk shows.
void Generate(uint64_t offset, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint64_t at = offset + i;
    uint64_t word = (at >> 3) * 0x9E3779B97F4A7C15ull;
    out[i] = static_cast<uint8_t>(word >> (8 * (at & 7)));
  }
}

TEST_F(ContentAgainstEngine, TwoHundredMegabytesUpAndDownWithFlatMemory) {
  constexpr uint64_t kSize = 200ull << 20;
  constexpr size_t kChunk = 1 << 20;
  CComQIPtr<IHVDocument> doc = NewDocument(L"Big");
  CComQIPtr<IHVElectFile> file = FileOf(doc);
  ASSERT_TRUE(file);
  ASSERT_EQ(S_OK, file->put_Extension(CComBSTR(L"bin")));
  ASSERT_EQ(S_OK, file->Update());
  std::vector<uint8_t> chunk(kChunk), back(kChunk);
  [[maybe_unused]] const uint64_t baseline = hv::test::PeakResidentBytes();

  CComPtr<IDispatch> writerDispatch;
  ASSERT_EQ(S_OK, file->get_WriteStream(&writerDispatch));
  CComQIPtr<IStream> writer(writerDispatch);
  ULARGE_INTEGER size;
  size.QuadPart = kSize;
  ASSERT_EQ(S_OK, writer->SetSize(size));
  for (uint64_t at = 0; at < kSize; at += kChunk) {
    Generate(at, chunk.data(), kChunk);
    ULONG written = 0;
    ASSERT_EQ(S_OK, writer->Write(chunk.data(), kChunk, &written)) << at;
  }
  ASSERT_EQ(S_OK, writer->Commit(0));

  // A new electronic-file object reads the stored size and type back.
  CComQIPtr<IHVElectFile> stored = FileOf(Reload(L"\\Big"));
  CComPtr<IDispatch> infoDispatch;
  ASSERT_EQ(S_OK, stored->get_FileInfo(&infoDispatch));
  LONGLONG storedSize = 0;
  CComQIPtr<IHVFileInfo>(infoDispatch)->get_Size(&storedSize);
  EXPECT_EQ(static_cast<LONGLONG>(kSize), storedSize);
  CComBSTR mime;
  stored->get_MimeType(&mime);
  EXPECT_STREQ(L"application/octet-stream", mime);

  CComPtr<IDispatch> readerDispatch;
  ASSERT_EQ(S_OK, stored->get_ReadStream(&readerDispatch));
  CComQIPtr<IStream> reader(readerDispatch);
  uint64_t at = 0;
  for (;;) {
    ULONG read = 0;
    ASSERT_EQ(S_OK, reader->Read(back.data(), kChunk, &read));
    if (read == 0) break;
    Generate(at, chunk.data(), read);
    ASSERT_EQ(0, std::memcmp(chunk.data(), back.data(), read)) << "at " << at;
    at += read;
  }
  EXPECT_EQ(kSize, at);
  ASSERT_EQ(S_OK, CComQIPtr<IHVElectFileReadStream>(readerDispatch)->Close());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Neither direction held the file: the peak grew by far less than it.
  EXPECT_LT(hv::test::PeakResidentBytes() - baseline, 48ull << 20);
#endif
}

TEST_F(ContentAgainstEngine, FailedStreamsLeaveTheSessionUsable) {
  CComQIPtr<IHVDocument> doc = NewDocument(L"Small");
  CComQIPtr<IHVElectFile> file = FileOf(doc);
  CComPtr<IDispatch> w;
  ASSERT_EQ(S_OK, file->get_WriteStream(&w));
  CComQIPtr<IHVElectFileWriteStream> writer(w);
  ASSERT_EQ(S_OK, writer->Open(10));
  CComVariant six;
  six.vt = VT_ARRAY | VT_UI1;
  six.parray = SafeArrayCreateVector(VT_UI1, 0, 6);
  ASSERT_EQ(S_OK, writer->Write(six));
  EXPECT_EQ(kHrInvalidStreamState, writer->Write(six));
  EXPECT_NE(S_OK, writer->Close());  // the upload stopped short
  EXPECT_EQ(S_OK, writer->Close());  // its request is gone: this one only closes
  // The session goes on: a whole upload and its download.
  ASSERT_EQ(S_OK, writer->Open(6));
  ASSERT_EQ(S_OK, writer->Write(six));
  ASSERT_EQ(S_OK, writer->Close());
  CComPtr<IDispatch> r;
  ASSERT_EQ(S_OK, file->get_ReadStream(&r));
  CComQIPtr<IHVElectFileReadStream> reader(r);
  ASSERT_EQ(S_OK, reader->Open());
  CComVariant data;
  ASSERT_EQ(S_OK, reader->ReadData(100, &data));
  LONG upper = -1;
  SafeArrayGetUBound(data.parray, 1, &upper);
  EXPECT_EQ(5, upper);
  ASSERT_EQ(S_OK, reader->Close());
  ASSERT_EQ(S_OK, file->Delete());
  CComQIPtr<IHVElectFile> after = FileOf(Reload(L"\\Small"));
  VARIANT_BOOL empty = VARIANT_FALSE;
  after->get_IsEmpty(&empty);
  EXPECT_EQ(VARIANT_TRUE, empty);
}

TEST_F(ContentAgainstEngine, ThreeHundredPagesMovedCopiedAndDeletedInRuns) {
  CComQIPtr<IHVDocument> doc = NewDocument(L"Book");
  CComQIPtr<IHVDocumentPages> pages = PagesOf(doc);
  ASSERT_TRUE(pages);
  std::vector<std::wstring> model;
  for (LONG i = 1; i <= 300; ++i) {
    CComPtr<IDispatch> page;
    ASSERT_EQ(S_OK, pages->CreateNewPage(i, &page)) << i;
    CComBSTR id;
    CComQIPtr<IHVPage>(page)->get_PageID(&id);
    model.emplace_back(id.m_str);
  }
  // A page inserted in the middle shifts the rest.
  CComPtr<IDispatch> middle;
  ASSERT_EQ(S_OK, pages->CreateNewPage(150, &middle));
  CComBSTR middleId;
  CComQIPtr<IHVPage>(middle)->get_PageID(&middleId);
  model.insert(model.begin() + 149, middleId.m_str);

  CComQIPtr<IHVDocumentPages> fresh = PagesOf(Reload(L"\\Book"));
  EXPECT_EQ(model, PageIds(fresh));

  // Move "3-5,9,1" before page 1: the marked pages lead, in marking order.
  Mark(fresh, {3, 4, 5, 9, 1});
  ASSERT_EQ(S_OK, fresh->MoveMarkedPages(1, nullptr));
  std::vector<std::wstring> moved = {model[2], model[3], model[4], model[8], model[0]};
  std::vector<std::wstring> rest;
  for (size_t i = 0; i < model.size(); ++i)
    if (i != 0 && i != 2 && i != 3 && i != 4 && i != 8) rest.push_back(model[i]);
  model = moved;
  model.insert(model.end(), rest.begin(), rest.end());
  EXPECT_EQ(model, PageIds(fresh));

  // Move a run to the end of the document.
  LONG count = 0;
  fresh->get_Count(&count);
  Mark(fresh, {10, 11, 12});
  ASSERT_EQ(S_OK, fresh->MoveMarkedPages(count + 1, nullptr));
  std::vector<std::wstring> run(model.begin() + 9, model.begin() + 12);
  model.erase(model.begin() + 9, model.begin() + 12);
  model.insert(model.end(), run.begin(), run.end());
  EXPECT_EQ(model, PageIds(fresh));

  // Copy "1-3" into another document.
  CComQIPtr<IHVDocument> other = NewDocument(L"Other");
  CComQIPtr<IHVDocumentPages> otherPages = PagesOf(other);
  Mark(fresh, {1, 2, 3});
  ASSERT_EQ(S_OK, fresh->CopyMarkedPages(1, otherPages));
  LONG otherCount = 0;
  otherPages->get_Count(&otherCount);
  EXPECT_EQ(3, otherCount);
  EXPECT_EQ(model, PageIds(fresh));

  // Delete "10-20,300" and a run at the front.
  Mark(fresh, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 300});
  ASSERT_EQ(S_OK, fresh->DeleteMarkedPages());
  model.erase(model.begin() + 299);
  model.erase(model.begin() + 9, model.begin() + 20);
  EXPECT_EQ(model, PageIds(fresh));

  CComPtr<IDispatch> statsDispatch;
  ASSERT_EQ(S_OK, Reload(L"\\Book")->get_PageStats(&statsDispatch));
  CComQIPtr<IHVDocumentPageStats> stats(statsDispatch);
  LONG pageCount = 0, images = -1;
  stats->get_PageCount(&pageCount);
  stats->get_ImageCount(&images);
  EXPECT_EQ(static_cast<LONG>(model.size()), pageCount);
  EXPECT_EQ(289, pageCount);
  EXPECT_EQ(0, images);

  // A page list that names a page beyond the end is refused whole.
  Mark(fresh, {1, 2});
  CComQIPtr<IHVDocumentPages> stale = PagesOf(Reload(L"\\Book"));
  Mark(stale, {289});
  Mark(fresh, {289});
  ASSERT_EQ(S_OK, fresh->DeleteMarkedPages());
  EXPECT_NE(S_OK, stale->DeleteMarkedPages());  // page 289 is gone now
  fresh->get_Count(&count);
  EXPECT_EQ(286, count);
}

}  // namespace
}  // namespace repoclient::content::testing
