// A scripted stand-in for an OCR host program: a local server whose
// IKSProcess does what the test's script says, page by page.
//
// HV_FAKE_HOST_DIR names the test's folder.  In it, <role>.script holds one
// action per ProcessPage call, counted across every process of the role
// (<role>.count): "ok" writes both result files, "crash" ends the process
// at once, "midcrash" writes half a text file and then ends, "hang" writes
// <role>.hanging and never answers, "garbage" writes bytes that are no text
// and no location file and answers the odd success code 0x0000BEEF,
// "fail <hex>" answers that code.  Past the script's end every page is
// "ok".  <role>.log receives "start", "put NAME=VALUE", "page" and
// "load"/"save" lines.  Setting "Language" to "Klingon" is refused
// (0x80040FA7).  The property "PID" answers the process id, "FAIL" E_FAIL.
// <role>.idle, when present, holds two numbers of milliseconds: how long
// the host stays without objects before it revokes its class objects, and
// the pause after that before it ends (3000 and 100 otherwise).
//
// Each role also serves a process over IKSProcessEx (the framework's, with
// the batch utility objects of the test's registry): its Process follows
// the same script and writes the files the batch page's items name; it
// logs "create" for each object, "expage <text> <loc>", "put NAME=VALUE"
// and "load".
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atlcom.h"
#include "atlexe.h"
#include "hvguid.h"
#include "hvcommon/process_ex_impl.h"
#include "ksinterfaces.h"
#include "ksinterfaces80.h"
#include "oleauto.h"

namespace {

#ifdef FAKE_EAST
const char* const kRole = "east";
constexpr CLSID kClsid = hv::GuidLiteral("0e003dd6-0cd4-4438-b71a-bda68e8ea953");
constexpr CLSID kExClsid = hv::GuidLiteral("a26305a9-343d-467d-a62f-7fd53fb18949");
#else
const char* const kRole = "west";
constexpr CLSID kClsid = hv::GuidLiteral("f18baf57-abf7-4da0-8a6a-6a0802a4836c");
constexpr CLSID kExClsid = hv::GuidLiteral("e7d45541-0480-44e9-9ffd-a87a7ed34fa1");
#endif
constexpr char kExName[] = "CLSID_FakeProcessEx";

[[gnu::used]] const void* const kDescriptions[] = {&hv::idl::lib::KSINTERFACESLib, &hv::idl::lib::KSINTERFACES80Lib};

std::string Dir() {
  const char* d = std::getenv("HV_FAKE_HOST_DIR");
  return d ? d : "/tmp";
}
std::string File(const char* ext) { return Dir() + "/" + kRole + "." + ext; }

void Log(const std::string& line) { std::ofstream(File("log"), std::ios::app) << line << "\n"; }

std::string Narrow(const wchar_t* w) {
  std::string s;
  for (; w && *w; ++w) s.push_back(*w < 0x80 ? static_cast<char>(*w) : '?');
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string NextAction() {
  int count = 0;
  std::ifstream(File("count")) >> count;
  std::ofstream(File("count"), std::ios::trunc) << count + 1;
  std::ifstream script(File("script"));
  std::string line;
  for (int i = 0; std::getline(script, line); ++i)
    if (i == count) return line;
  return "ok";
}

// The page's scripted action: "crash" ends the process here; for
// "fail <hex>" *code is the code to answer.
std::string NextVerb(HRESULT* code) {
  std::istringstream action(NextAction());
  std::string verb;
  action >> verb;
  if (verb == "crash") kill(getpid(), SIGKILL);
  unsigned long value = 0;
  if (verb == "fail") action >> std::hex >> value;
  *code = static_cast<HRESULT>(value);
  return verb;
}

std::string ItemPath(IKSPage* page, const wchar_t* item) {
  CComVariant v;
  if (FAILED(page->get_Data(CComBSTR(item), &v))) return std::string();
  if (v.vt == VT_BSTR) return Narrow(v.bstrVal);
  if (v.vt != VT_DISPATCH || !v.pdispVal) return std::string();
  CComQIPtr<IKSPage> carrier(v.pdispVal);
  CComBSTR name;
  if (!carrier || FAILED(carrier->get_FileName(&name))) return std::string();
  return Narrow(name);
}

// What the two batch-interface processes answer alike: no configurations
// or dialog of their own, the class id, a stream form whose first four
// bytes are logged on load, and the properties they were given.
template <class I, const IID* piid, const CLSID* pclsid>
class FakeBatchProcess : public IPersistStreamInit, public IDispatchImpl<I, piid, &LIBID_KSINTERFACESLib, 1, 0> {
 public:
  HRESULT LoadConfiguration(BSTR) override { return E_NOTIMPL; }
  HRESULT SaveConfiguration(BSTR) override { return E_NOTIMPL; }
  HRESULT GetConfigurations(VARIANT*) override { return E_NOTIMPL; }
  HRESULT ShowDialog(LONG) override { return E_NOTIMPL; }

  HRESULT GetClassID(CLSID* id) override {
    *id = *pclsid;
    return S_OK;
  }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(IStream* stream) override {
    char mark[4] = {};
    ULONG got = 0;
    HRESULT hr = stream->Read(mark, 4, &got);
    Log("load " + std::string(mark, got));
    return hr;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT InitNew() override { return S_OK; }

 protected:
  // The property `key` (upper case) as it was given; 0x80040FA2 when none was.
  HRESULT Kept(const std::string& key, VARIANT* value) {
    auto it = properties_.find(key);
    if (it == properties_.end()) return static_cast<HRESULT>(0x80040FA2);
    return VariantCopy(value, &it->second);
  }

  std::map<std::string, CComVariant> properties_;
};

class CFakeHost : public CComObjectRootEx<CComSingleThreadModel>,
                  public CComCoClass<CFakeHost, &kClsid>,
                  public FakeBatchProcess<IKSProcess, &IID_IKSProcess, &kClsid> {
 public:
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CFakeHost)
    COM_INTERFACE_ENTRY(IKSProcess)
    COM_INTERFACE_ENTRY2(IDispatch, IKSProcess)
    COM_INTERFACE_ENTRY(IPersistStreamInit)
    COM_INTERFACE_ENTRY2(IPersist, IPersistStreamInit)
  END_COM_MAP()

  HRESULT ProcessPage(IDispatch* Page) override {
    Log("page");
    CComQIPtr<IKSPage> page(Page);
    if (!page) return E_POINTER;
    std::string text = ItemPath(page, L"TEXT"), loc = ItemPath(page, L"LOCFILE");
    HRESULT code = S_OK;
    const std::string verb = NextVerb(&code);
    if (verb == "midcrash") {
      std::ofstream(text, std::ios::binary) << std::string("\xFF\xFEh\0a", 5);
      kill(getpid(), SIGKILL);
    }
    if (verb == "hang") {
      std::ofstream(File("hanging")) << getpid();
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (verb == "fail") return code;
    if (verb == "garbage") {
      std::ofstream(text, std::ios::binary) << "\x01\x02\x03";
      return static_cast<HRESULT>(0x0000BEEF);
    }
    std::ofstream(text, std::ios::binary) << std::string("\xFF\xFEo\0k\0", 6);
    std::ofstream(loc, std::ios::binary) << std::string(8, '\x01');
    return S_OK;
  }
  HRESULT SupportsDialog(LONG kind, VARIANT_BOOL* supported) override {
    if (!supported) return E_POINTER;
    *supported = kind == 2 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_Properties(BSTR name, VARIANT* value) override {
    std::string key = Upper(Narrow(name));
    if (key == "FAIL") return E_FAIL;
    if (key == "PID") {
      value->vt = VT_I4;
      value->lVal = getpid();
      return S_OK;
    }
    return Kept(key, value);
  }
  HRESULT put_Properties(BSTR name, VARIANT value) override {
    CComVariant text;
    VariantChangeType(&text, &value, 0, VT_BSTR);
    std::string shown = text.vt == VT_BSTR ? Narrow(text.bstrVal) : "?";
    Log("put " + Narrow(name) + "=" + shown);
    if (Upper(Narrow(name)) == "LANGUAGE" && shown == "Klingon") return static_cast<HRESULT>(0x80040FA7);
    properties_[Upper(Narrow(name))] = value;
    return S_OK;
  }
  HRESULT get_Zones(VARIANT*) override { return E_NOTIMPL; }
  HRESULT AddZone(IDispatch*) override { return E_NOTIMPL; }
  HRESULT RemoveZone(BSTR) override { return E_NOTIMPL; }

  HRESULT Save(IStream* stream, BOOL) override {
    Log("save");
    return stream->Write(kRole, 4, nullptr);
  }
};

OBJECT_ENTRY_AUTO(kClsid, CFakeHost)

class CFakeHostEx : public CComObjectRootEx<CComSingleThreadModel>,
                    public CComCoClass<CFakeHostEx, &kExClsid>,
                    public ProcessExImpl<&kExClsid, kExName> {
 public:
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CFakeHostEx)
    COM_INTERFACE_ENTRY(IKSProcessEx)
    COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct() override {
    Log("create");
    return ProcessExImpl::FinalConstruct();
  }
  void FinalRelease() override { ProcessExImpl::FinalRelease(); }
  HRESULT Process(IKSBatchPage* page, VARIANT_BOOL* result) override {
    if (!page) {
      Log("expage (none)");
      return E_INVALIDARG;
    }
    CComPtr<IKSTextFile> text_item;
    CComPtr<IKSLocFile> loc_item;
    page->GetTextFile(&text_item);
    page->GetLocFile(&loc_item);
    std::string text = Path(text_item.p), loc = Path(loc_item.p);
    Log("expage " + text + " " + loc);
    HRESULT code = S_OK;
    const std::string verb = NextVerb(&code);
    if (verb == "fail") return code;
    if (verb == "garbage") {
      if (!text.empty()) std::ofstream(text, std::ios::binary) << "\x01\x02\x03";
      return static_cast<HRESULT>(0x0000BEEF);
    }
    if (!text.empty()) std::ofstream(text, std::ios::binary) << std::string("\xFF\xFEo\0k\0", 6);
    if (!loc.empty()) std::ofstream(loc, std::ios::binary) << std::string(8, '\x01');
    if (result) *result = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT LoadProperties(IKSXMLMarkup* markup) override {
    Log("load");
    return ProcessExImpl::LoadProperties(markup);
  }
  HRESULT get_Properties(BSTR name, VARIANT* value) override {
    if (Narrow(name) == "PID") {
      VariantClear(value);
      value->vt = VT_I4;
      value->lVal = getpid();
      return S_OK;
    }
    return ProcessExImpl::get_Properties(name, value);
  }
  HRESULT put_Properties(BSTR name, VARIANT value) override {
    CComVariant text;
    VariantChangeType(&text, &value, 0, VT_BSTR);
    std::string shown = text.vt == VT_BSTR ? Narrow(text.bstrVal) : "?";
    Log("put " + Narrow(name) + "=" + shown);
    if (shown == "Klingon") return static_cast<HRESULT>(0x80040FA7);
    return ProcessExImpl::put_Properties(name, value);
  }

 private:
  template <class Item>
  static std::string Path(Item* item) {
    CComBSTR path;
    if (!item || FAILED(item->GetPath(&path))) return std::string();
    return Narrow(path);
  }
};

OBJECT_ENTRY_AUTO(kExClsid, CFakeHostEx)

#ifndef FAKE_EAST
// The zone process: its pages follow the same script; "ok" names the
// page's zone-data object after the first zone added and gives it a text.
constexpr CLSID kZoneClsid = hv::GuidLiteral("49274e00-03e3-47e0-b757-5e9256f562b6");

class CFakeZone : public CComObjectRootEx<CComSingleThreadModel>,
                  public CComCoClass<CFakeZone, &kZoneClsid>,
                  public FakeBatchProcess<IKSExtractionProcess, &IID_IKSExtractionProcess, &kZoneClsid> {
 public:
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CFakeZone)
    COM_INTERFACE_ENTRY(IKSExtractionProcess)
    COM_INTERFACE_ENTRY2(IDispatch, IKSExtractionProcess)
    COM_INTERFACE_ENTRY(IPersistStreamInit)
    COM_INTERFACE_ENTRY2(IPersist, IPersistStreamInit)
  END_COM_MAP()

  HRESULT ProcessPage(IDispatch* Page, VARIANT*) override {
    Log("zonepage");
    CComQIPtr<IKSPage> page(Page);
    if (!page) return E_POINTER;
    HRESULT code = S_OK;
    const std::string verb = NextVerb(&code);
    if (verb == "fail") return code;
    CComVariant item;
    if (FAILED(page->get_Data(CComBSTR(L"ZoneDataObj"), &item)) || item.vt != VT_DISPATCH) return E_POINTER;
    CComQIPtr<IKSData> data(item.pdispVal);
    if (!data) return E_POINTER;
    if (!zones_.empty()) data->put_Name(CComBSTR(std::wstring(zones_[0].begin(), zones_[0].end()).c_str()));
    data->put_Value(CComVariant(L"recognised"));
    return S_OK;
  }
  HRESULT SupportsDialog(LONG, VARIANT_BOOL* supported) override {
    if (supported) *supported = VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_Properties(BSTR name, VARIANT* value) override { return Kept(Upper(Narrow(name)), value); }
  HRESULT put_Properties(BSTR name, VARIANT value) override {
    CComVariant text;
    VariantChangeType(&text, &value, 0, VT_BSTR);
    Log("put " + Narrow(name) + "=" + (text.vt == VT_BSTR ? Narrow(text.bstrVal) : "?"));
    properties_[Upper(Narrow(name))] = value;
    return S_OK;
  }
  HRESULT get_Zones(VARIANT*) override { return E_NOTIMPL; }
  HRESULT AddZone(IDispatch* zone) override {
    CComQIPtr<IKSZone> z(zone);
    if (!z) {
      Log("addzone (none)");
      return E_INVALIDARG;
    }
    CComBSTR name;
    z->get_Name(&name);
    Log("addzone " + Narrow(name));
    zones_.push_back(Narrow(name));
    return S_OK;
  }
  HRESULT RemoveZone(BSTR name) override {
    Log("removezone " + Narrow(name));
    for (auto it = zones_.begin(); it != zones_.end(); ++it)
      if (*it == Narrow(name)) {
        zones_.erase(it);
        break;
      }
    return S_OK;
  }

  HRESULT Save(IStream* stream, BOOL) override {
    Log("save");
    return stream->Write("zone", 4, nullptr);
  }

 private:
  std::vector<std::string> zones_;
};

OBJECT_ENTRY_AUTO(kZoneClsid, CFakeZone)
#endif

class CFakeModule : public CAtlExeModuleT<CFakeModule> {
 public:
  CFakeModule() {
    m_dwTimeOut = 3000;
    m_dwPause = 100;
    std::ifstream(File("idle")) >> m_dwTimeOut >> m_dwPause;
  }
};
CFakeModule _AtlModule;

}  // namespace

int main() {
  Log("start");
  return _AtlModule.Run();
}
