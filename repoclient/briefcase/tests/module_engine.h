// The briefcase classes as a caller meets them: the module registered in a
// private registry, repositories served by local engines of their own,
// logged in through repoclient.Application and repoclient.Connection, and
// everything reached through the library's interfaces.  Also: the pull
// loop of an import over a package in memory, and a description of a
// folder tree (entries, templates, field values, pages with their bytes,
// rotations, texts, word locations and annotations, electronic files,
// shortcuts) that two repositories can be compared by.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "atlbase.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "repoclient.h"

namespace repoclient::briefcase_test {

// The module, registered and loaded for the test's process.
class Module {
 public:
  Module();
  ~Module();

 private:
  hv::test::ScopedRegistry registry_;
  HMODULE module_ = nullptr;
};

// One repository of a local engine folder of its own, logged in as admin.
struct Repository {
  void Open();
  CComPtr<IHVFolder> Root();
  // A folder or document made under `parent`.
  CComPtr<IHVFolder> NewFolder(IHVFolder* parent, const wchar_t* name);
  CComPtr<IHVDocument> NewDocument(IHVFolder* parent, const wchar_t* name);

  hv::test::TempDir dir{"briefcase"};
  CComPtr<IHVDatabase> database;
  CComPtr<IDispatch> connection;
};

// An object of the module made by ProgID.
template <class I>
CComPtr<I> Make(const wchar_t* progId) {
  CLSID clsid{};
  EXPECT_EQ(S_OK, CLSIDFromProgID(progId, &clsid)) << "ProgID";
  CComPtr<I> object;
  EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, hv_uuidof<I>(),
                                   reinterpret_cast<void**>(&object)));
  return object;
}

// How a driven import ended.
struct ImportOutcome {
  HRESULT result = S_OK;  // the failing call's result, or S_OK at FINISHED
  LONG lastError = 0;     // the importer's LastError after the end
  std::vector<LONG> progress;  // ProcessingProgress of every request
  int waits = 0;
  std::string failure;  // the failing request's type and the error's description
};

// Drives `importer` over `package` from Start to FINISHED (or the first
// failure).  `match` sees the MATCH_TEMPLATES request (null: the defaults
// stand); `stopAfter` ends the loop early after that many requests.
ImportOutcome DriveImport(IHVBriefcaseImporter* importer, const std::string& package,
                          const std::function<void(IHVBriefcaseRequest*)>& match = nullptr, int stopAfter = -1);

// The importer of `folder` (null volume).
CComPtr<IHVBriefcaseImporter> ImporterOf(IHVFolder* folder);

// The package of `folders` exported from `database` through the exporter.
std::string ExportPackage(IHVDatabase* database, const std::vector<IHVFolder*>& folders);

// One line per entry below `folder` (sorted by path), holding everything
// a briefcase carries of it; the bytes of images and files in full.
std::vector<std::string> DescribeTree(IHVDatabase* database, IHVFolder* folder);

// Image files made with the imaging library.
std::string TiffImage(int seed);
std::string PngImage(int seed);
std::string JpegImage(int seed);

// Writes `bytes` as page `page`'s image (and `text` as its text when not
// empty) of `document`, whose pages are made as needed.
void PutPage(IHVDocument* document, LONG page, const std::string& image, const std::wstring& text = L"");

}  // namespace repoclient::briefcase_test
