/*
 * Gives each extractor test an open repository, a fresh extractor and a cache folder under the
 * test's directory. Helpers then shape the registry the extraction depends on, build small input
 * files in memory, write them to disk and read back the resulting page texts. Registry settings
 * and modules must be in place before the extraction they are meant to affect.
 */
#include "extractor_fixture.h"

#include <gsf/gsf.h>

#include <cstdio>
#include <fstream>

#include "officedocs/registry_values.h"
#include "winbase.h"
#include "winreg.h"

namespace pagemill::test {

namespace {

constexpr const wchar_t* kFilterClsid = L"{5d7e8a41-6f0c-4b8e-9a53-2c41e7f0b9d1}";

}  // namespace

// A fatal assertion leaves only the function it stands in, so the repository step is wrapped to
// stop the set-up here as well.
void ExtractorTest::SetUp() {
  ModuleTest::SetUp();
  ASSERT_NO_FATAL_FAILURE(OpenRepository());
  ASSERT_EQ(extractor_.CoCreateInstance(L"pagemill.TextExtractor", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  officedocs::WriteString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Pagemill", L"CacheDirectory",
                          (dir_ / "cache").wstring() + L"/");
  std::filesystem::create_directories(dir_ / "cache");
}

// The extractor goes first, while the modules it may have used are still loaded; the base class
// cleans up last.
void ExtractorTest::TearDown() {
  extractor_.Release();
  if (filters_) FreeLibrary(filters_);
  if (mail_) FreeLibrary(mail_);
  ModuleTest::TearDown();
}

// The handle is kept for TearDown to free, so call this at most once per test.
void ExtractorTest::RegisterFilters() { filters_ = RegisterModule(OFFICEFILTERS_MODULE); }
void ExtractorTest::RegisterMail() { mail_ = RegisterModule(OFFICEMAIL_MODULE); }

// Links the extension to a persistent handler, then stores the command as a value named after the
// extension: ".abc" gets a key ".abc\PersistentHandler" and a Converters value ".abc". Pass the
// dot.
void ExtractorTest::AddConverter(const std::wstring& dottedExtension, const std::wstring& command) {
  ASSERT_TRUE(officedocs::WriteString(HKEY_CLASSES_ROOT, dottedExtension + L"\\PersistentHandler", nullptr,
                                      L"{b4a1f3c2-8e5d-4f7a-a6c9-1d2e3f405162}"));
  ASSERT_TRUE(officedocs::WriteString(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kFilterClsid + L"\\Converters",
                                      dottedExtension.c_str(), command));
}

// The flags are stored as text: "1" sets bit 0, "2" bit 1, "3" both.
void ExtractorTest::SetFilterFlags(const wchar_t* value) {
  ASSERT_TRUE(officedocs::WriteString(HKEY_CURRENT_USER, L"Software\\Halvorn\\Client\\Profile\\Options",
                                      L"IFilterFlags", value));
}

void ExtractorTest::SetConversionTimeoutMs(unsigned ms) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Officedocs", 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  DWORD value = ms;
  RegSetValueExW(key, L"TimeoutMs", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

// Entry 0 is page 1. A failed text read marks the test failed but still adds an empty string, so
// later entries keep their page's place.
std::vector<std::wstring> ExtractorTest::PageTexts(IHVDocument* document) {
  std::vector<std::wstring> texts;
  CComPtr<IDispatch> pages;
  EXPECT_EQ(document->get_Pages(&pages), S_OK);
  CComQIPtr<IHVDocumentPages> collection(pages);
  LONG count = 0;
  collection->get_Count(&count);
  for (LONG i = 1; i <= count; ++i) {
    CComPtr<IDispatch> page;
    collection->get_Item(i, &page);
    CComPtr<IDispatch> text = Object(page, L"Text");
    CComVariant value;
    EXPECT_EQ(Call(text, L"Text", DISPATCH_PROPERTYGET, {}, &value), S_OK) << ErrorDescription();
    texts.push_back(value.vt == VT_BSTR && value.bstrVal ? std::wstring(value.bstrVal) : std::wstring());
  }
  return texts;
}

// Binary mode keeps the bytes unchanged, and the temporary stream closes before the path is
// returned, so the file is complete by then.
std::filesystem::path ExtractorTest::WriteFile(const std::string& name, const std::string& bytes) {
  std::filesystem::path path = dir_ / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Each text goes into a PDF literal string unescaped, so parentheses must balance and backslashes
// act as escapes.
std::string MakePdf(const std::vector<std::string>& pages) {
  std::vector<std::string> objects;
  std::string kids;
  size_t n = pages.size();
  // 1 catalog, 2 pages, 3 font, then a page and its contents for each page.
  for (size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<</Type/Catalog/Pages 2 0 R>>");
  objects.push_back("<</Type/Pages/Kids[" + kids + "]/Count " + std::to_string(n) + ">>");
  objects.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  // Pushing page then contents keeps the numbers promised in `kids`: two pages take objects 4 and
  // 6, their contents 5 and 7.
  for (size_t i = 0; i < n; ++i) {
    objects.push_back("<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</Font<</F1 3 0 R>>>>/Contents " +
                      std::to_string(5 + 2 * i) + " 0 R>>");
    std::string content = "BT /F1 12 Tf 72 720 Td (" + pages[i] + ") Tj ET";
    objects.push_back("<</Length " + std::to_string(content.size()) + ">>\nstream\n" + content + "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it points at the object's number.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // The count includes the free entry 0: one page makes five objects and "0 6".
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    // A cross-reference entry must be exactly 20 bytes, hence the padding and the space before the
    // newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<</Size " + std::to_string(objects.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string MakeCompoundFile(const std::vector<std::pair<std::string, std::string>>& streams) {
  GsfOutput* memory = gsf_output_memory_new();
  GsfOutfile* root = gsf_outfile_msole_new(memory);
  for (const auto& [name, bytes] : streams) {
    GsfOutput* child = gsf_outfile_new_child(root, name.c_str(), FALSE);
    gsf_output_write(child, bytes.size(), reinterpret_cast<const guint8*>(bytes.data()));
    gsf_output_close(child);
    g_object_unref(child);
  }
  // Closing the root completes the container, so the bytes are fetched only afterwards.
  gsf_output_close(GSF_OUTPUT(root));
  g_object_unref(root);
  const guint8* data = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory));
  // Copied by size because the data holds zero bytes, and before the release that frees the
  // buffer.
  std::string out(reinterpret_cast<const char*>(data), size_t(gsf_output_size(memory)));
  g_object_unref(memory);
  return out;
}

// Low byte first, without a terminator: "Hi" becomes 48 00 69 00.
std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

}  // namespace pagemill::test
