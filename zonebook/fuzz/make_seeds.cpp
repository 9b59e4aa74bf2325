// Writes the seed inputs of the library's fuzz target into the directory
// it is given last: the saved forms of a zone, data items of several value
// kinds, a page and a document, each after its class byte.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "atlbase.h"
#include "hvcommon/memory_stream.h"
#include "ksinterfaces.h"
#include "objbase.h"
#include "winbase.h"
#include "zonebook.h"

namespace {

std::string Saved(IUnknown* object) { return hv::common::SavedForm(object); }

// The kind byte is the index of the class in kClasses of fuzz_inputs.h: 0 zone, 1 data item, 2
// page, 3 document. LoadInput takes it off again before loading, so the two orders must agree.
void Write(const std::string& dir, const char* name, char kind, const std::string& bytes) {
  if (FILE* f = std::fopen((dir + "/" + name).c_str(), "wb")) {
    std::fputc(kind, f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Earlier arguments are ignored; with a single argument it is that one.
  std::string out = argv[argc - 1];  // the directory comes last
  char dir[] = "/tmp/zonebook-seeds-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  // Set before the library is loaded and registered, so that the registration goes to the
  // temporary directory.
  setenv("HV_REGISTRY_ROOT", dir, 1);
  std::string path = ZONEBOOK_MODULE;
  HMODULE module = LoadLibraryW(std::wstring(path.begin(), path.end()).c_str());
  auto reg = module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
  // A failed load leaves reg null, so one test covers a missing module, a missing export and a
  // failed registration.
  if (!reg || FAILED(reg())) return 1;

  CComPtr<IKSZone> zone;
  zone.CoCreateInstance(CLSID_KSZone, nullptr, CLSCTX_INPROC_SERVER);
  zone->put_Left(10);
  zone->put_Width(200);
  zone->put_Name(CComBSTR(L"Invoice"));
  Write(out, "zone", 0, Saved(zone));

  CComPtr<IKSData> data;
  data.CoCreateInstance(CLSID_KSData, nullptr, CLSCTX_INPROC_SERVER);
  data->put_Name(CComBSTR(L"A"));
  data->put_Size(5);
  data->put_Value(CComVariant(7));
  Write(out, "data-int", 1, Saved(data));
  CComVariant object(static_cast<IDispatch*>(zone.p));
  // The same item is reused with its name and size not set again, so the three data seeds vary the
  // kind of value.
  data->put_Value(object);
  Write(out, "data-zone", 1, Saved(data));
  CComVariant list;
  // Type and array are set by hand, and the variant then owns both: its destructor frees the array
  // with the string in it.
  list.vt = VT_ARRAY | VT_VARIANT;
  list.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  // Only element 0 is filled. SafeArrayCreateVector zeroes the elements, so element 1 stays
  // VT_EMPTY and the seed holds a string and an empty value.
  static_cast<VARIANT*>(list.parray->pvData)[0].vt = VT_BSTR;
  static_cast<VARIANT*>(list.parray->pvData)[0].bstrVal = SysAllocString(L"x");
  data->put_Value(list);
  Write(out, "data-array", 1, Saved(data));

  CComPtr<IKSPage> page;
  page.CoCreateInstance(CLSID_KSPage, nullptr, CLSCTX_INPROC_SERVER);
  page->put_FileName(CComBSTR(L"/scan/p0001.tif"));
  // The page carries an object and a string as item values, so its seed includes a nested zone.
  page->put_Data(CComBSTR(L"ZoneDataObj"), object);
  page->put_Data(CComBSTR(L"TEXT"), CComVariant(L"/scan/p0001.txt"));
  page->AddName(CComBSTR(L"first"));
  Write(out, "page", 2, Saved(page));

  CComPtr<IKSDocument> doc;
  doc.CoCreateInstance(CLSID_KSDocument, nullptr, CLSCTX_INPROC_SERVER);
  doc->put_TemplateName(CComBSTR(L"Invoice"));
  doc->put_Field(CComBSTR(L"Total"), CComBSTR(L"12.50"));
  doc->put_Property(CComBSTR(L"INVALIDFIELDS"), list);
  // The finished page goes in whole, which gives the document seed all the nesting levels:
  // document, page, item and zone.
  doc->AddPage(page);
  Write(out, "document", 3, Saved(doc));
  std::error_code ec;
  // An error here lands in ec and does not change the exit status, since the seeds are already
  // written.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
