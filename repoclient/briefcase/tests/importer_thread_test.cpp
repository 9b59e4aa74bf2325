// The importer's local road when its reader's thread cannot be started:
// the call that would start it fails at once instead of waiting for a
// reader that never runs, and leaves no exchange behind.
#include <gtest/gtest.h>

#include <stdexcept>

#include "../../server/tests/engine_folder.h"
#include "briefcase/briefcase_importer.h"
#include "entries/entry_impl.h"
#include "entries/folder.h"
#include "hvtesting/scoped_registry.h"
#include "wire/property_dictionary.h"

namespace repoclient {
namespace {

CComVariant Bytes(const char* text, ULONG n) {
  CComVariant v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, n);
  void* data = nullptr;
  SafeArrayAccessData(v.parray, &data);
  std::memcpy(data, text, n);
  SafeArrayUnaccessData(v.parray);
  return v;
}

TEST(ImporterThread, AReaderThreadThatCannotStartFailsTheCallAndLeavesNoExchange) {
  hv::test::ScopedRegistry registry;
  InitializePropertyMap();
  testing::EngineFolder engine;
  ASSERT_NO_FATAL_FAILURE(engine.Open());
  CComPtr<IDispatch> root = LoadEntryByPath(*CHVDatabase::FromDispatch(engine.repository), L"\\");
  ASSERT_TRUE(root);
  CHVFolder* folder = dynamic_cast<CHVFolder*>(CComQIPtr<IHVFolder>(root).p);
  ASSERT_NE(folder, nullptr);
  CComQIPtr<IHVBriefcaseImporter> importer(
      CHVBriefcaseImporter::CreateForDispatch(*folder, static_cast<IHVFolder*>(folder), nullptr));
  ASSERT_TRUE(importer);

  ReaderThreadStarter original = BriefcaseReaderThreadStarter();
  BriefcaseReaderThreadStarter() = [](BriefcaseThread&) { throw std::runtime_error("no thread"); };
  CComPtr<IDispatch> request;
  ASSERT_EQ(S_OK, importer->Start(&request));
  request.Release();
  ASSERT_EQ(S_OK, importer->FinishedSeek(&request));  // after the seek to the end
  request.Release();
  ASSERT_EQ(S_OK, importer->TellLocation(64, &request));
  request.Release();
  ASSERT_EQ(S_OK, importer->FinishedSeek(&request));  // back at the start: DATA 5
  request.Release();
  ASSERT_EQ(S_OK, importer->WriteData(Bytes("HVWIN", 5), &request));  // the local road: SEEK 0
  request.Release();
  EXPECT_EQ(E_OUTOFMEMORY, importer->FinishedSeek(&request));
  EXPECT_FALSE(request);
  // Nothing waits: the next answer finds no exchange.
  EXPECT_EQ(kHrImporterNotInitialized, importer->FinishedSeek(&request));
  EXPECT_EQ(S_OK, importer->Cancel());
  BriefcaseReaderThreadStarter() = original;
}

}  // namespace
}  // namespace repoclient
