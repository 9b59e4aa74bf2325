// The exporter as callers meet it: made by ProgID from the registry,
// driven by vtable and by name through IDispatch, its options, and its
// repository roads through the repository client's objects against the
// local engine (source documents and pages, electronic files).
#include <gtest/gtest.h>

#include <fstream>

#include "module_fixture.h"
#include "oaidl_typeinfo.h"
#include "winbase.h"
#include "oleauto.h"
#include "page_images.h"
#include "winreg.h"

namespace pagemill::test {
namespace {

// Drives the exporter as a COM client would: a test makes one through NewExporter, sets properties
// or hands over a source, then compares HRESULTs, values read back and exported bytes. Tests that
// need documents call OpenRepository first, since NewDocument builds on it, and pass the result on
// through put_SourceDocument or AddSourcePages. ExportToFile and Export deliver the same content,
// one to disk and one to a byte array that HeldBytes unpacks. An exporter keeps its state between
// calls, so the order inside a test matters. RegistryText returns marker text for a missing key or
// value, which then shows up in the failed comparison.
std::wstring RegistryText(const wchar_t* key, const wchar_t* name = nullptr) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return L"(missing)";
  wchar_t buf[512] = {};
  // The query is offered one character less than the buffer holds, so the zeroed last character
  // ends the text even when the stored value carries no terminator.
  DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
  LSTATUS s = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  return s == ERROR_SUCCESS ? std::wstring(buf) : L"(no value)";
}

// Makes n repeatable bytes from a multiplied and shifted index, so a copy can be checked by
// calling this again with the same size. The first byte is 0, so a copy that stopped at a
// terminator would come out too short.
std::string Generated(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 2654435761u) >> 13);
  return s;
}

TEST_F(ModuleTest, RegisteredClassTypeLibraryAndDispatch) {
  std::wstring clsid = L"{38c5e76f-54cd-42b0-a4ee-9fd3142b51ca}";
  EXPECT_EQ(RegistryText(L"pagemill.DocumentExporter"), L"DocumentExporter Class");
  EXPECT_EQ(RegistryText(L"pagemill.DocumentExporter\\CurVer"), L"pagemill.DocumentExporter.1");
  EXPECT_EQ(RegistryText((L"CLSID\\" + clsid + L"\\InprocServer32").c_str(), L"ThreadingModel"), L"Both");
  EXPECT_EQ(RegistryText((L"CLSID\\" + clsid + L"\\ProgID").c_str()), L"pagemill.DocumentExporter.1");
  CComPtr<ITypeLib> lib;
  ASSERT_EQ(LoadRegTypeLib(LIBID_pagemill, 1, 0, 0, &lib), S_OK);
  CComBSTR help;
  lib->GetDocumentation(-1, nullptr, &help, nullptr, nullptr);
  EXPECT_EQ(std::wstring(help), L"pagemill 8.0 Type Library");

  // S_FALSE means that live objects still hold the module. The inner block exists to end the scope
  // of the smart pointers, so that the call after it can expect S_OK.
  auto get = reinterpret_cast<HRESULT (*)()>(GetProcAddress(pagemill_, "DllCanUnloadNow"));
  {
    CComPtr<IDocumentExporter> exporter = NewExporter();
    ASSERT_TRUE(exporter);
    EXPECT_EQ(get(), S_FALSE);
    CComQIPtr<IDispatch> d(exporter);
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"LogLevel")};
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 501);
    // The format goes in by name as a long and comes back through the vtable as the enum, which
    // shows that both ways reach the same stored value.
    EXPECT_EQ(Call(d, L"Format", DISPATCH_PROPERTYPUT, {CComVariant(long(DOCUMENT_FORMAT_PDF))}, nullptr), S_OK);
    Document_Format f{};
    EXPECT_EQ(exporter->get_Format(&f), S_OK);
    EXPECT_EQ(f, DOCUMENT_FORMAT_PDF);
    CComQIPtr<ISupportErrorInfo> errors(exporter);
    ASSERT_TRUE(errors);
    EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_IDocumentExporter), S_OK);
  }
  EXPECT_EQ(get(), S_OK);
}

TEST_F(ModuleTest, OptionsAsStoredAndChecked) {
  CComPtr<IDocumentExporter> e = NewExporter();
  LONG v = 0;
  // A refused scale leaves the stored one alone: after the 0 the getter still answers the initial
  // 10000. The value 1 is accepted.
  EXPECT_EQ(e->put_Scale(0), E_INVALIDARG);
  e->get_Scale(&v);
  EXPECT_EQ(v, 10000);
  EXPECT_EQ(e->put_Scale(1), S_OK);
  Image_Rotation_Amount r{};
  e->get_Rotation(&r);
  EXPECT_EQ(r, ROTATION_DEGREES_0);
  e->put_Rotation(ROTATION_DEGREES_90);
  e->get_Rotation(&r);
  EXPECT_EQ(r, ROTATION_DEGREES_90);
  // A rotation outside the enum falls back to 0 degrees. The 90 stored just before makes this
  // visible, because an ignored call would leave 90 in place.
  e->put_Rotation(Image_Rotation_Amount(-1));
  e->get_Rotation(&r);
  EXPECT_EQ(r, ROTATION_DEGREES_0);
  e->get_SelectedHitPage(&v);
  EXPECT_EQ(v, -1);
  OLE_COLOR c = 0;
  e->get_HitHighlightColor(&c);
  EXPECT_EQ(c, 0x00FFCC99u);
  e->get_SelectedHighlightColor(&c);
  EXPECT_EQ(c, 0x00C56A31u);
  // An object that is no search is stored as none.
  EXPECT_EQ(e->put_Search(CComQIPtr<IDispatch>(NewExporter())), S_OK);
  CComPtr<IDispatch> search;
  // The pointer passed in is valid, so E_POINTER here tells the caller that no object is held.
  EXPECT_EQ(e->get_Search(&search), E_POINTER);
  EXPECT_EQ(e->get_SourceDocument(&search), E_POINTER);
  // Nothing to export: an empty byte array.
  CComVariant out;
  EXPECT_EQ(e->Export(&out), S_OK);
  EXPECT_EQ(out.vt, VT_ARRAY | VT_UI1);
  EXPECT_TRUE(HeldBytes(out).empty());
  EXPECT_EQ(e->ExportToFile(CComBSTR(L"")), E_INVALIDARG);
}

TEST_F(ModuleTest, OneLogForEveryObject) {
  // Path and level are set through one exporter and read through the other, so neither belongs to
  // a single object.
  CComPtr<IDocumentExporter> a = NewExporter(), b = NewExporter();
  std::wstring path = (dir_ / "logs" / "pagemill.log").wstring();
  EXPECT_EQ(a->put_LogFile(CComBSTR(path.c_str())), S_OK);
  CComBSTR seen;
  EXPECT_EQ(b->get_LogFile(&seen), S_OK);
  EXPECT_EQ(std::wstring(seen), path);
  EXPECT_EQ(a->put_LogFile(CComBSTR(L"")), HRESULT(0xC004232Cu));
  a->put_LogLevel(LOGLEVEL_DEBUG);
  Log_Level level{};
  b->get_LogLevel(&level);
  EXPECT_EQ(level, LOGLEVEL_DEBUG);
  CComVariant out;
  a->Export(&out);
  // Binary mode keeps the carriage returns that the searched lines end with. The lines say format
  // 0 because no format was set on this exporter.
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" - Preparing to export image in format 0\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" - Successfully finished exporting in format 0\r\n"), std::string::npos) << text;
  // The level outlives the exporter that set it as far as other exporters are concerned, so debug
  // is not left switched on.
  a->put_LogLevel(LOGLEVEL_CRITICAL);
}

TEST_F(ModuleTest, SourceDocumentAndMarkedPages) {
  ASSERT_NO_FATAL_FAILURE(OpenRepository());
  CComPtr<IHVDocument> first = NewDocument(L"first"), second = NewDocument(L"second");
  CComPtr<IDocumentExporter> e = NewExporter();
  // The repository is a valid dispatch object but no document. The refusal also leaves the
  // exporter without a source, which the check of get_SourceDocument further down relies on.
  EXPECT_EQ(e->put_SourceDocument(repository_), E_INVALIDARG);
  CComPtr<IDispatch> pagesObject;
  ASSERT_EQ(first->get_Pages(&pagesObject), S_OK);
  CComQIPtr<IHVDocumentPages> pages(pagesObject);
  for (LONG i = 1; i <= 2; ++i) {
    CComPtr<IDispatch> page;
    ASSERT_EQ(pages->CreateNewPage(i, &page), S_OK) << ErrorDescription();
  }
  ASSERT_EQ(pages->MarkAllPages(), S_OK);
  EXPECT_EQ(e->AddSourcePages(pagesObject), S_OK);
  // Adding the same collection a second time is no error.
  EXPECT_EQ(e->AddSourcePages(pagesObject), S_OK);
  EXPECT_EQ(e->AddSourcePages(repository_), E_INVALIDARG);
  CComPtr<IDispatch> source;
  // No document has been set successfully so far, so this one came in with the marked pages:
  // AddSourcePages sets the source document as well.
  ASSERT_EQ(e->get_SourceDocument(&source), S_OK);
  e->put_SelectedHitPage(2);
  // The same document again keeps the pages and the selection ...
  EXPECT_EQ(e->put_SourceDocument(CComQIPtr<IDispatch>(first)), S_OK);
  LONG hit = 0;
  e->get_SelectedHitPage(&hit);
  EXPECT_EQ(hit, 2);
  // ... another one clears both.
  EXPECT_EQ(e->put_SourceDocument(CComQIPtr<IDispatch>(second)), S_OK);
  e->get_SelectedHitPage(&hit);
  EXPECT_EQ(hit, -1);
}

TEST_F(ModuleTest, ElectronicFileToFileAndMemory) {
  ASSERT_NO_FATAL_FAILURE(OpenRepository());
  CComPtr<IDocumentExporter> e = NewExporter();
  e->put_Format(DOCUMENT_FORMAT_ELECTRONICFILE);
  // One exporter serves all three sizes, so nothing of the previous document may remain in the
  // next result. The sizes cover a single byte, exactly 8192, and 20001, which is two times 8192
  // with 3617 left over.
  for (size_t size : {size_t(1), size_t(8192), size_t(20001)}) {
    CComPtr<IHVDocument> doc = NewDocument((L"file-" + std::to_wstring(size)).c_str());
    ASSERT_NO_FATAL_FAILURE(PutElectronicFile(doc, Generated(size)));
    ASSERT_EQ(e->put_SourceDocument(CComQIPtr<IDispatch>(doc)), S_OK);
    std::filesystem::path target = dir_ / ("copy-" + std::to_string(size));
    ASSERT_EQ(e->ExportToFile(CComBSTR(target.wstring().c_str())), S_OK) << ErrorDescription();
    std::vector<uint8_t> copied = FileBytes(target);
    EXPECT_EQ(std::string(copied.begin(), copied.end()), Generated(size)) << size;
    CComVariant out;
    ASSERT_EQ(e->Export(&out), S_OK) << ErrorDescription();
    std::vector<uint8_t> held = HeldBytes(out);
    EXPECT_EQ(std::string(held.begin(), held.end()), Generated(size)) << size;
  }
}

TEST_F(ModuleTest, NoElectronicFileIsReportedForTheExporter) {
  ASSERT_NO_FATAL_FAILURE(OpenRepository());
  CComPtr<IDocumentExporter> e = NewExporter();
  e->put_Format(DOCUMENT_FORMAT_ELECTRONICFILE);
  // Without a document the existing file is deleted and nothing written.
  std::filesystem::path target = dir_ / "old.bin";
  std::ofstream(target) << "old";
  EXPECT_EQ(e->ExportToFile(CComBSTR(target.wstring().c_str())), S_OK);
  EXPECT_FALSE(std::filesystem::exists(target));
  CComPtr<IHVDocument> doc = NewDocument(L"empty");
  ASSERT_EQ(e->put_SourceDocument(CComQIPtr<IDispatch>(doc)), S_OK);
  CComVariant out;
  // A document without an electronic file is an error, unlike having no document at all. The error
  // source must be the exporter's own ProgID, even though the data was missing in a repository
  // object.
  EXPECT_EQ(e->Export(&out), HRESULT(0x80041A62u));
  EXPECT_EQ(ErrorDescription(), L"No data is available.");
  EXPECT_EQ(ErrorSource(), L"pagemill.DocumentExporter.1");
  // The target was deleted by the earlier call, so this checks that a failed export does not leave
  // a new, empty file behind.
  EXPECT_EQ(e->ExportToFile(CComBSTR(target.wstring().c_str())), HRESULT(0x80041A62u));
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace pagemill::test
