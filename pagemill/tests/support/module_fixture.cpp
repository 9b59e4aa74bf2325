/*
 * Drives the COM modules as a late-bound client would: registers them, creates a repository with
 * the engine's command-line tool, logs in, and fills documents with pages, text and files.
 * Automation objects go through Call and Object, while documents and pages use their typed
 * interfaces. SetUp must come first because registration makes the ProgIDs creatable, and
 * OpenRepository must precede NewDocument and LogInAsNewUser, which need its database and login.
 * Failures are recorded as test expectations, several with the text of the thread's COM error
 * object.
 */
#include "module_fixture.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "hvtesting/run_tool.h"
#include "oaidl_typeinfo.h"
#include "objbase.h"
#include "oleauto.h"
#include "winbase.h"

namespace pagemill::test {

namespace {
// Shared by the administrator and added accounts, so LogIn needs only a user name.
constexpr wchar_t kPassword[] = L"pagemill-test-pw";

}  // namespace

// A module without DllRegisterServer counts as E_FAIL and fails the expectation. The handle is
// returned even when registration fails, so the caller can still free it; null means the load
// itself failed.
HMODULE RegisterModule(const char* path) {
  HMODULE m = LoadLibraryW(std::filesystem::path(path).wstring().c_str());
  EXPECT_NE(m, nullptr) << path;
  if (!m) return nullptr;
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
  EXPECT_EQ(reg ? reg() : E_FAIL, S_OK) << path;
  return m;
}

namespace {

// GetErrorInfo takes the error object off the thread, so without the restore below,
// ErrorDescription followed by ErrorSource would find nothing. "(none)" means no error object was
// set; an empty string means it carried no text.
std::wstring ErrorText(bool source) {
  CComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, &info) != S_OK || !info) return L"(none)";
  CComBSTR text;
  if (source) {
    info->GetSource(&text);
  } else {
    info->GetDescription(&text);
  }
  std::wstring out = text.m_str ? std::wstring(text.m_str) : std::wstring();
  SetErrorInfo(0, info);  // put it back for a second look
  return out;
}
}  // namespace

// Takes the arguments in natural order and returns the HRESULT of whichever step fails, the name
// lookup or the call. A null `result` discards the value.
HRESULT Call(IDispatch* object, const wchar_t* name, WORD kind, std::vector<CComVariant> args, VARIANT* result) {
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  // DISPPARAMS wants the last argument first: (a, b) is passed as {b, a}.
  std::reverse(args.begin(), args.end());
  // A property put must name its new value DISPID_PROPERTYPUT. Named arguments lead the array, and
  // after the reversal the caller's last argument, the value, stands at index 0.
  DISPID put = DISPID_PROPERTYPUT;
  bool isPut = kind == DISPATCH_PROPERTYPUT;
  DISPPARAMS params{args.data(), isPut ? &put : nullptr, UINT(args.size()), isPut ? 1u : 0u};
  CComVariant ignored;
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, result ? result : &ignored, nullptr,
                        nullptr);
}

// Asks for property and method at once, so the caller need not know which kind the member is.
// Returns null when the result is not VT_DISPATCH.
CComPtr<IDispatch> Object(IDispatch* object, const wchar_t* name, std::vector<CComVariant> args) {
  CComVariant v;
  EXPECT_EQ(Call(object, name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, std::move(args), &v), S_OK) << name;
  CComPtr<IDispatch> out;
  // The assignment adds a reference, so the object outlives `v`, which releases its own.
  if (v.vt == VT_DISPATCH) out = v.pdispVal;
  return out;
}

std::wstring ErrorDescription() { return ErrorText(false); }

// Other variant types give an empty vector without a test failure. The upper bound is inclusive:
// bounds 0 and 2 give 2 - 0 + 1 = 3 bytes, and an empty array's 0 and -1 give none.
std::vector<uint8_t> HeldBytes(const VARIANT& v) {
  std::vector<uint8_t> out;
  if (v.vt != (VT_ARRAY | VT_UI1)) return out;
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(v.parray, 1, &lo);
  SafeArrayGetUBound(v.parray, 1, &hi);
  EXPECT_EQ(lo, 0);
  void* data = nullptr;
  SafeArrayAccessData(v.parray, &data);
  out.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + (hi - lo + 1));
  SafeArrayUnaccessData(v.parray);
  return out;
}
std::wstring ErrorSource() { return ErrorText(true); }

void ModuleTest::SetUp() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  repoclient_ = RegisterModule(HV_REPOCLIENT_MODULE);
  pagemill_ = RegisterModule(PAGEMILL_MODULE);
}

// Releasing an object runs code in its module, so the held pointers go before FreeLibrary. Left to
// the fixture's destructor, they would be released after the modules and COM were gone.
void ModuleTest::TearDown() {
  otherConnections_.clear();
  connection_.Release();
  repository_.Release();
  if (pagemill_) FreeLibrary(pagemill_);
  if (repoclient_) FreeLibrary(repoclient_);
  CoUninitialize();
}

void ModuleTest::OpenRepository() {
  std::filesystem::path db = dir_ / "database";
  std::string out;
  // The array's end lies past its terminating null, which the -1 leaves out.
  std::string password(std::begin(kPassword), std::end(kPassword) - 1);
  // The password is piped to the tool's standard input, and 2>&1 collects its error output for the
  // failure message.
  std::string command = "printf '" + password + "\\n' | '" + std::string(HV_LOCAL_ENGINE) + "' init --dbpath '" +
                        db.string() + "' --repository Main --user admin 2>&1";
  ASSERT_EQ(hv::test::RunTool(command, &out), 0) << out;
  // An ASSERT inside LogIn returns only from LogIn; this wrapper ends OpenRepository too.
  ASSERT_NO_FATAL_FAILURE(LogIn(L"admin", repository_, connection_));
}

void ModuleTest::LogIn(const wchar_t* user, CComPtr<IDispatch>& repository, CComPtr<IDispatch>& connection) {
  std::filesystem::path db = dir_ / "database";
  CComPtr<IDispatch> application;
  ASSERT_EQ(application.CoCreateInstance(L"repoclient.Application", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  CComVariant list;
  ASSERT_EQ(Call(application, L"GetPocketDatabases", DISPATCH_METHOD, {CComVariant(db.wstring().c_str())}, &list),
            S_OK);
  ASSERT_EQ(list.vt, VT_DISPATCH);
  repository = Object(list.pdispVal, L"Item", {CComVariant(1)});
  ASSERT_TRUE(repository);
  ASSERT_EQ(connection.CoCreateInstance(L"repoclient.Connection", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  // The credentials are set as properties first, because Create takes only the repository.
  ASSERT_EQ(Call(connection, L"UserName", DISPATCH_PROPERTYPUT, {CComVariant(user)}, nullptr), S_OK);
  ASSERT_EQ(Call(connection, L"Password", DISPATCH_PROPERTYPUT, {CComVariant(kPassword)}, nullptr), S_OK);
  ASSERT_EQ(Call(connection, L"Create", DISPATCH_METHOD, {CComVariant(repository)}, nullptr), S_OK)
      << ErrorDescription();
}

// Needs the database made by OpenRepository. The name is narrowed character by character and put
// in single quotes for the shell, so use plain ASCII without quotes.
CComPtr<IDispatch> ModuleTest::LogInAsNewUser(const wchar_t* user) {
  std::filesystem::path db = dir_ / "database";
  std::string out, password(std::begin(kPassword), std::end(kPassword) - 1);
  std::string name(user, user + std::wcslen(user));
  std::string command = "printf '" + password + "\\n' | '" + std::string(HV_LOCAL_ENGINE) + "' adduser --dbpath '" +
                        db.string() + "' --user '" + name + "' 2>&1";
  EXPECT_EQ(hv::test::RunTool(command, &out), 0) << out;
  CComPtr<IDispatch> repository, connection;
  LogIn(user, repository, connection);
  // Keeps this connection referenced until TearDown, since the caller receives only the
  // repository.
  otherConnections_.push_back(connection);
  return repository;
}

CComPtr<IHVDocument> ModuleTest::NewDocument(const wchar_t* name) {
  CComPtr<IHVDocument> document;
  EXPECT_EQ(document.CoCreateInstance(L"repoclient.Document", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  CComPtr<IDispatch> root = Object(repository_, L"RootFolder");
  EXPECT_EQ(document->Create(CComBSTR(name), root, nullptr, VARIANT_FALSE), S_OK) << ErrorDescription();
  return document;
}

// The variant takes over the array without copying it and destroys it with itself. Zero bytes make
// a valid empty array, and `bytes` may then be null.
CComVariant ByteArray(const void* bytes, size_t n) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, ULONG(n));
  void* data = nullptr;
  SafeArrayAccessData(a, &data);
  if (n) std::memcpy(data, bytes, n);
  SafeArrayUnaccessData(a);
  CComVariant v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = a;
  return v;
}

CComPtr<IHVPage> ModuleTest::AddPage(IHVDocument* document, const std::vector<uint8_t>& bytes) {
  CComPtr<IDispatch> pagesObject;
  EXPECT_EQ(document->get_Pages(&pagesObject), S_OK);
  CComQIPtr<IHVDocumentPages> pages(pagesObject);
  LONG count = 0;
  pages->get_Count(&count);
  CComPtr<IDispatch> page;
  // Page positions count from 1, so in a document of two pages the new one is created at 3.
  EXPECT_EQ(pages->CreateNewPage(count + 1, &page), S_OK) << ErrorDescription();
  CComQIPtr<IHVPage> p(page);
  if (p) PutImage(p, bytes);
  return CComPtr<IHVPage>(p);
}

// The stream is told the total size on Open, then gets the bytes in a single Write.
void ModuleTest::PutImage(IHVPage* page, const std::vector<uint8_t>& bytes) {
  CComPtr<IDispatch> imageObject, w;
  ASSERT_EQ(page->get_Image(&imageObject), S_OK);
  ASSERT_EQ(CComQIPtr<IHVImage>(imageObject)->get_WriteStream(&w), S_OK);
  CComQIPtr<IHVImageWriteStream> writer(w);
  ASSERT_TRUE(writer);
  ASSERT_EQ(writer->Open(LONGLONG(bytes.size())), S_OK) << ErrorDescription();
  ASSERT_EQ(writer->Write(ByteArray(bytes.data(), bytes.size())), S_OK) << ErrorDescription();
  ASSERT_EQ(writer->Close(), S_OK) << ErrorDescription();
}

void ModuleTest::PutText(IHVPage* page, const std::wstring& text, const std::vector<HVRectStruct>& words) {
  // The text first: storing it stores its words with the rectangles they
  // have, so the word locations come after it.
  CComPtr<IDispatch> textObject;
  ASSERT_EQ(page->get_Text(&textObject), S_OK);
  CComQIPtr<IHVText> pageText(textObject);
  ASSERT_TRUE(pageText);
  ASSERT_EQ(pageText->put_Text(CComBSTR(text.c_str())), S_OK) << ErrorDescription();
  ASSERT_EQ(pageText->Update(), S_OK) << ErrorDescription();
  // Without rectangles, the locations stay as storing the text left them.
  if (words.empty()) return;
  CComPtr<IDispatch> locationsObject;
  ASSERT_EQ(page->get_WordLocations(&locationsObject), S_OK);
  CComQIPtr<IHVWordLocations> locations(locationsObject);
  ASSERT_TRUE(locations);
  // Element count first, then lower bound: three words give {3, 0}.
  SAFEARRAYBOUND bound{ULONG(words.size()), 0};
  // A VT_RECORD array needs the record description of its element type, which also fixes the
  // element size that the raw copy below relies on.
  SAFEARRAY* array =
      SafeArrayCreateEx(VT_RECORD, 1, &bound, hv::idl::RecordInfoOf(hv::idl::Described<HVRectStruct>::desc));
  void* data = nullptr;
  SafeArrayAccessData(array, &data);
  std::memcpy(data, words.data(), words.size() * sizeof(HVRectStruct));
  SafeArrayUnaccessData(array);
  ASSERT_EQ(locations->put_AllLocations(array), S_OK) << ErrorDescription();
  // The array is an input argument, so it still belongs to this method after the call.
  SafeArrayDestroy(array);
  ASSERT_EQ(locations->Update(), S_OK) << ErrorDescription();
}

void ModuleTest::PutElectronicFile(IHVDocument* document, const std::string& bytes) {
  CComPtr<IDispatch> file;
  ASSERT_EQ(document->get_ElectFile(&file), S_OK);
  CComPtr<IDispatch> w;
  ASSERT_EQ(CComQIPtr<IHVElectFile>(file)->get_WriteStream(&w), S_OK);
  CComQIPtr<IHVElectFileWriteStream> writer(w);
  ASSERT_TRUE(writer);
  ASSERT_EQ(writer->Open(LONGLONG(bytes.size())), S_OK) << ErrorDescription();
  CComVariant v = ByteArray(bytes.data(), bytes.size());
  // An empty file is stored by opening with size 0 and closing, with no Write.
  if (!bytes.empty()) {
    ASSERT_EQ(writer->Write(v), S_OK) << ErrorDescription();
  }
  ASSERT_EQ(writer->Close(), S_OK) << ErrorDescription();
}

CComPtr<IDocumentExporter> ModuleTest::NewExporter() {
  CComPtr<IDocumentExporter> exporter;
  EXPECT_EQ(exporter.CoCreateInstance(L"pagemill.DocumentExporter", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  return exporter;
}

}  // namespace pagemill::test
