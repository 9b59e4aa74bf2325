/*
 * Runs zone OCR on one page at a time. Options sit in a property store filled with defaults at
 * construction and zones in a list of COM references; ProcessPage copies both into the host's
 * shared engine just before recognising, so the settings of another object do not carry over. The
 * first result goes to the page's data object, while the page confidence stays here for later
 * reading. Failures are thrown inside and become HRESULTs at the method edge. Save and Load must
 * keep one stream order: properties, zone count, then the zones.
 */
#include "zone_ocr_process.h"

#include <cwchar>

#include "cks_process.h"
#include "host_state.h"
#include "hvcommon/ks_exception.h"
#include "ole2.h"
#include "oleauto_activeobject.h"
#include "raster_calls.h"
#include "trace.h"
#include "unique_names.h"
#include "variant_vector.h"
#include "winbase.h"
#include "zone_ocr_engine.h"

namespace glyphwest {
namespace {

// Carries a failed HRESULT to the catch blocks, which wrap it with ComError before reporting; a
// CKSException is reported as it is.
struct ComFailure {
  HRESULT hr;
};

void Check(HRESULT hr) {
  if (FAILED(hr)) throw ComFailure{hr};
}

CKSException ComError(HRESULT hr) { return CKSException(KSCodeOfId(4001), hv::common::ComErrorText(hr)); }

// The 16-bit field of a stored value, whatever its type.
int16_t Short(const ProcessPropertyStore& store, const wchar_t* name) {
  CComVariant v;
  store.Get(name, &v);
  // boolVal and iVal share the same bytes of the VARIANT, so a true VT_BOOL reads as -1 here and a
  // VT_I2 as its own number.
  return static_cast<int16_t>(v.iVal);
}

// A VT_I2 value fills just the low 16 bits of the union, so it is read through iVal, which also
// keeps its sign; other types are read through lVal.
LONG Long(const ProcessPropertyStore& store, const wchar_t* name) {
  CComVariant v;
  store.Get(name, &v);
  return v.vt == VT_I2 ? v.iVal : v.lVal;
}

// A value of another type, or a null BSTR, gives the empty string instead of an error.
std::wstring Text(const ProcessPropertyStore& store, const wchar_t* name) {
  CComVariant v;
  store.Get(name, &v);
  return v.vt == VT_BSTR && v.bstrVal ? std::wstring(v.bstrVal) : std::wstring();
}

// A nonzero value for VT_BOOL becomes VARIANT_TRUE, which is -1 and not 1. The result owns no
// memory, so it needs no VariantClear.
VARIANT Typed(VARTYPE vt, LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  if (vt == VT_BOOL) v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  else if (vt == VT_I2) v.iVal = static_cast<SHORT>(value);
  else v.lVal = value;
  return v;
}

}  // namespace

HRESULT CKSZoneOCRProcess::FinalConstruct() {
  TraceScope trace("KSZoneOCRProcess.FinalConstruct");
  try {
    // With a required confidence of 0, a page read with confidence 0 still meets the level,
    // because ProcessPage tests with >=.
    properties_.Insert(L"CONFIDENCE", Typed(VT_I4, 0));
    properties_.Insert(L"SINGLELINE", Typed(VT_BOOL, 1));
    properties_.Insert(L"NUMERICBIAS", Typed(VT_BOOL, 0));
    properties_.Insert(L"NUMERICBIASWEIGHT", Typed(VT_I4, 75));
    properties_.Insert(L"AVERAGECONFIDENCE", Typed(VT_BOOL, 0));
    properties_.Insert(L"ILLEGIBLECHAR", Typed(VT_I2, 0));
    properties_.Insert(L"VALUE", CComVariant(L""));
    properties_.Insert(L"INVALIDFIELDS", Typed(VT_BOOL, 0));
    properties_.Insert(L"CLEARFIELDS", Typed(VT_BOOL, 0));
    properties_.Insert(L"NAME", CComVariant(L""));
    properties_.Insert(L"Orientation", Typed(VT_I2, 0));
    properties_.Insert(L"AutoOrientation", Typed(VT_BOOL, 0));
    properties_.Insert(L"ACCURACY", Typed(VT_BOOL, 0));
    properties_.Insert(L"Language", CComVariant(hv::common::LoadModuleString(204).c_str()));
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSExtractionProcess);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CKSZoneOCRProcess::get_Properties(BSTR Name, VARIANT* pVal) {
  TraceScope trace("KSZoneOCRProcess.get_Properties");
  if (!pVal) return E_POINTER;
  try {
    std::wstring name = ProcessPropertyStore::Key(Name ? Name : L"");
    // Not a stored property: it is answered from the last page, and is -1 before the first
    // recognition or when a page failed before recognition ended.
    if (name == L"CURRENTCONFIDENCE") {
      VariantClear(pVal);
      pVal->vt = VT_I4;
      pVal->lVal = confidence_;
      return S_OK;
    }
    if (name == L"LANGUAGESSUPPORTED") {
      std::vector<std::wstring> names = ZoneEngine().GetAvailableLanguages();
      SAFEARRAY* sa = VariantVector(names.size(), [&](VARIANT& v, size_t i) {
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(names[i].c_str());
      });
      if (!sa) return E_OUTOFMEMORY;
      // The caller's value is cleared only once the array exists, so a failed allocation leaves it
      // as it was. The array and its strings then belong to the caller.
      VariantClear(pVal);
      pVal->vt = VT_ARRAY | VT_VARIANT;
      pVal->parray = sa;
      return S_OK;
    }
    CComVariant v;
    properties_.Get(name, &v);
    HRESULT hr = VariantClear(pVal);
    if (FAILED(hr)) return hr;
    return v.Detach(pVal);
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSExtractionProcess);
  } catch (const _com_error& e) {
    return e.Error();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CKSZoneOCRProcess::put_Properties(BSTR Name, VARIANT newVal) {
  TraceScope trace("KSZoneOCRProcess.put_Properties");
  try {
    std::wstring name = ProcessPropertyStore::Key(Name ? Name : L"");
    // Accepted without being stored, so a caller that sets it still gets success.
    if (name == L"SILENT") return S_OK;
    CComVariant copy;
    // newVal stays the caller's, so the store is given a copy; a failed copy returns before the
    // store is touched.
    HRESULT hr = copy.Copy(&newVal);
    if (FAILED(hr)) return hr;
    properties_.Set(name, copy);
    return S_OK;
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSExtractionProcess);
  } catch (const _com_error& e) {
    return e.Error();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CKSZoneOCRProcess::get_Zones(VARIANT* pVal) {
  if (!pVal) return E_POINTER;
  SAFEARRAY* sa = VariantVector(zones_.size(), [&](VARIANT& v, size_t i) {
    v.vt = VT_DISPATCH;
    v.pdispVal = zones_[i];
    // The array holds its own reference to each zone, which clearing the array releases.
    v.pdispVal->AddRef();
  });
  if (!sa) return E_OUTOFMEMORY;
  VariantInit(pVal);
  pVal->vt = VT_ARRAY | VT_VARIANT;
  pVal->parray = sa;
  return S_OK;
}

// Names are not checked for duplicates. Two zones of one name both stay in the list, the engine's
// emplace keeps the rectangle of the first, and RemoveZone takes out the first match.
HRESULT CKSZoneOCRProcess::AddZone(IDispatch* Zone) {
  TraceScope trace("KSZoneOCRProcess.AddZone");
  if (!Zone) return E_POINTER;
  try {
    CComPtr<IKSZone> zone;
    HRESULT hr = Zone->QueryInterface(IID_IKSZone, reinterpret_cast<void**>(&zone));
    // An object without the zone interface is refused: it could never be
    // recognised, saved or removed.
    if (hr == E_NOINTERFACE || !zone) return E_NOINTERFACE;
    Check(hr);
    zones_.push_back(zone);
    return S_OK;
  } catch (const ComFailure& f) {
    return ComError(f.hr).ReportError(IID_IKSExtractionProcess);
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSExtractionProcess);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// The name must match exactly, case included. A zone whose name cannot be read counts as nameless,
// so a null Name removes the first such zone.
HRESULT CKSZoneOCRProcess::RemoveZone(BSTR Name) {
  TraceScope trace("KSZoneOCRProcess.RemoveZone");
  std::wstring wanted = Name ? Name : L"";
  for (auto it = zones_.begin(); it != zones_.end(); ++it) {
    CComBSTR name;
    if (FAILED((*it)->get_Name(&name))) name.Empty();
    if (wanted == (name ? static_cast<const wchar_t*>(name) : L"")) {
      zones_.erase(it);
      return S_OK;
    }
  }
  return CKSException::FromCode(KSCodeOfId(4005)).ReportError(IID_IKSExtractionProcess);
}

// For the name Total, confidence 60 and required 75, the text is the lead followed by "Total
// (60/75)". The name is joined straight on, so the module string must bring its own trailing
// blank.
std::wstring CKSZoneOCRProcess::ShortfallText(const std::wstring& name, int confidence, int required) {
  std::wstring lead = hv::common::LoadModuleString(1100);
  if (lead.empty()) lead = L"The confidence level was not met for ";
  return lead + name + L" (" + std::to_wstring(confidence) + L"/" + std::to_wstring(required) + L")";
}

// Best effort: each failure ends the report quietly, so the outcome of the page does not depend on
// it.
void CKSZoneOCRProcess::ReportShortfall(int confidence, int required) {
  try {
    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(L"FCContainer.Document", &clsid))) return;
    CComPtr<IUnknown> running;
    // Finds a container that is already running and does not start one.
    if (FAILED(GetActiveObject(clsid, nullptr, &running)) || !running) return;
    CComQIPtr<IDispatch> container(running);
    if (!container) return;
    // "NAME" is read as a string only when it is one.
    CComVariant arg(ShortfallText(Text(properties_, L"NAME"), confidence, required).c_str());
    DISPPARAMS params{&arg, nullptr, 1, 0};
    container->Invoke(25, IID_NULL, 0x400, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  } catch (...) {
  }
}

HRESULT CKSZoneOCRProcess::ProcessPage(IDispatch* Page, VARIANT*) {
  TraceScope trace("KSZoneOCRProcess.ProcessPage");
  TempFolderUse temp_files;  // the temporary folder lives while this runs
  std::wstring converted;
  // Does nothing while converted is empty. It is no destructor, so each exit after a conversion
  // has to call it.
  auto cleanup = [&] {
    if (!converted.empty()) DeleteFileW(converted.c_str());
  };
  try {
    CComPtr<IKSPage> page;
    HRESULT hr = Page ? Page->QueryInterface(IID_IKSPage, reinterpret_cast<void**>(&page)) : E_POINTER;
    if (FAILED(hr) && hr != E_NOINTERFACE) throw ComFailure{hr};
    if (!page) throw ComFailure{E_POINTER};
    CComBSTR type;
    Check(page->get_PageType(&type));
    // Returns before confidence_ is reset, so CURRENTCONFIDENCE still tells of the page before.
    if (type && std::wcscmp(type, L"ELECTRONIC") == 0) return S_OK;
    confidence_ = -1;
    CComBSTR file;
    Check(page->get_FileName(&file));
    std::wstring image = file ? static_cast<const wchar_t*>(file) : L"";
    const LONG required = Long(properties_, L"CONFIDENCE");
    const bool clear_fields = Short(properties_, L"CLEARFIELDS") != 0;
    const bool invalid_fields = Short(properties_, L"INVALIDFIELDS") != 0;
    std::wstring to_read = image;
    if (RasterFileFormat(image) == 40) {
      // The name is kept before the conversion starts, so cleanup also removes a partly written
      // file when RasterConvert fails.
      converted = MakeUniqueFileName(L"TIF");
      if (!RasterConvert(image, converted, 9)) throw CKSException(401);
      to_read = converted;
    }
    ZoneOCREngine& engine = ZoneEngine();
    if (!engine.engine_ready) engine.PrepareEngine();
    engine.language = Text(properties_, L"Language");
    engine.single_line = Short(properties_, L"SINGLELINE") != 0;
    engine.accuracy = Short(properties_, L"ACCURACY") != 0;
    engine.numeric_bias = Short(properties_, L"NUMERICBIAS") != 0;
    engine.mean_rule = Short(properties_, L"AVERAGECONFIDENCE") != 0;
    engine.orientation = Short(properties_, L"Orientation");
    // Only VARIANT_TRUE (-1) turns this on; a stored 1 does not, unlike the flags above, which
    // take any nonzero value.
    engine.auto_orientation = Short(properties_, L"AutoOrientation") == -1;
    // AddZone does not replace an entry of the same name, so without this the rectangles of an
    // earlier page would win.
    engine.ClearZones();
    for (const auto& zone : zones_) {
      LONG l = 0, t = 0, w = 0, h = 0, kind = 0;
      CComBSTR name;
      Check(zone->get_Left(&l));
      Check(zone->get_Top(&t));
      Check(zone->get_Width(&w));
      Check(zone->get_Height(&h));
      Check(zone->get_Name(&name));
      Check(zone->get_Kind(&kind));
      // The engine wants edges, not sizes: left 100 and width 50 give right 150. The zone's kind
      // travels as the unit code.
      engine.AddZone(name ? static_cast<const wchar_t*>(name) : L"", {l, t, l + w, t + h, kind});
    }
    int confidence = 0;
    std::vector<ZoneResult> results = engine.RecognizeZones(to_read, &confidence);
    confidence_ = confidence;
    const bool met = confidence >= required;
    // With 75 required and 60 read, the text is withheld if CLEARFIELDS is on; otherwise it is
    // still written, and INVALIDFIELDS decides whether the shortfall is reported.
    const bool withheld = !met && clear_fields;
    if (!withheld && !results.empty()) {
      CComVariant item;
      // A page without this item is no error, but an item that is there must be an IKSData object.
      if (SUCCEEDED(page->get_Data(CComBSTR(L"ZoneDataObj"), &item))) {
        if ((item.vt != VT_DISPATCH && item.vt != VT_UNKNOWN) || !item.punkVal) throw ComFailure{E_POINTER};
        CComPtr<IKSData> data;
        hr = item.punkVal->QueryInterface(IID_IKSData, reinterpret_cast<void**>(&data));
        if (FAILED(hr) && hr != E_NOINTERFACE) throw ComFailure{hr};
        if (!data) throw ComFailure{E_POINTER};
        const ZoneResult& first = results.front();
        Check(data->put_Name(CComBSTR(first.name.c_str())));
        // The size is in bytes, two for each character and none for a terminator: "Hello" gives
        // 10.
        data->put_Size(static_cast<LONG>(2 * first.text.size()));
        data->put_Value(CComVariant(first.text.c_str()));
      }
    }
    if ((invalid_fields && !met) || withheld) ReportShortfall(confidence, required);
    cleanup();
    return S_OK;
  } catch (const ComFailure& f) {
    cleanup();
    return ComError(f.hr).ReportError(IID_IKSExtractionProcess);
  } catch (CKSException& e) {
    cleanup();
    return e.ReportError(IID_IKSExtractionProcess);
  } catch (const _com_error& e) {
    cleanup();
    return ComError(e.Error()).ReportError(IID_IKSExtractionProcess);
  } catch (...) {
    cleanup();
    // Reached by exceptions not named above, such as std::bad_alloc; only this path also calls
    // ReleaseServer.
    ReleaseServer();
    return E_FAIL;
  }
}

HRESULT CKSZoneOCRProcess::Save(IStream* stream, BOOL) {
  if (!stream) return E_POINTER;
  try {
    properties_.Save(stream);
  } catch (...) {
    return E_FAIL;
  }
  uint8_t count[4];
  const uint32_t n = static_cast<uint32_t>(zones_.size());
  // Low byte first whatever the machine: 300 zones give 2C 01 00 00. Load puts the bytes together
  // the same way.
  for (int i = 0; i < 4; ++i) count[i] = static_cast<uint8_t>(n >> (8 * i));
  ULONG written = 0;
  HRESULT hr = stream->Write(count, 4, &written);
  if (FAILED(hr)) return hr;
  if (written != 4) return E_FAIL;
  CLSID zone_class{};
  // Without the zone class no class id can be written, which matters only when there are zones to
  // save.
  if (FAILED(CLSIDFromProgID(L"zonebook.KSZone.1", &zone_class))) return n ? E_FAIL : S_OK;
  for (const auto& zone : zones_) {
    CComQIPtr<IPersistStreamInit> persist(zone);
    if (!persist) continue;
    if (FAILED(WriteClassStm(stream, zone_class)) || FAILED(persist->Save(stream, TRUE))) return E_FAIL;
  }
  return S_OK;
}

// Zones are added to those already held, and a failure midway keeps the ones read so far.
HRESULT CKSZoneOCRProcess::Load(IStream* stream) {
  if (!stream) return E_POINTER;
  try {
    properties_.Load(stream);
  } catch (...) {
    return E_FAIL;
  }
  uint8_t count[4] = {};
  ULONG read = 0;
  HRESULT hr = stream->Read(count, 4, &read);
  if (FAILED(hr)) return hr;
  if (read != 4) return E_FAIL;
  const uint32_t n = count[0] | (count[1] << 8) | (count[2] << 16) | (static_cast<uint32_t>(count[3]) << 24);
  // Each zone takes its class id and more from the stream: a count the
  // stream cannot hold ends at the first zone that fails to load.
  for (uint32_t i = 0; i < n; ++i) {
    CLSID clsid{};
    CComPtr<IDispatch> zone;
    if (FAILED(CLSIDFromProgID(L"zonebook.KSZone.1", &clsid)) ||
        FAILED(zone.CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) ||
        FAILED(OleRun(zone)))
      return E_FAIL;
    CComQIPtr<IPersistStreamInit> persist(zone);
    // Reading the class id moves the stream on to the zone's own data; its value is not used, as
    // the zone was already created from the ProgID.
    CLSID ignored{};
    if (!persist || FAILED(ReadClassStm(stream, &ignored)) || FAILED(persist->Load(stream))) return E_FAIL;
    if (FAILED(AddZone(zone))) return E_FAIL;
  }
  return S_OK;
}

OBJECT_ENTRY_AUTO(CLSID_KSZoneOCRProcess, CKSZoneOCRProcess)

}  // namespace glyphwest
