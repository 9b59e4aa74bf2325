/*
 * Runs zone extraction in an object of a separate host program and keeps enough on this side to
 * rebuild that object. Property and zone calls go through ForwardWithRestart; a code taken for a
 * dead host makes RestoreProcess create a new one and refill it from saved_, kept_ and zones_, in
 * that order. ProcessPage also repeats its call on the new host, then builds the result from the
 * page's data object and may mark fields of the document as invalid. Save and Load move the host's
 * state and the zones through one stream, and Load also refreshes saved_.
 */
#include "zone_process.h"

#include <cwctype>

#include "comdef.h"
#include "host_process.h"
#include "hvcommon/ks_exception.h"
#include "hvcommon/memory_stream.h"
#include "ole2.h"
#include "oleauto.h"
#include "windows.h"
#include "winuser.h"

namespace {

constexpr WORD kFailedToZoneOcr = 107;
// The low word 0xFA1 is 4001 in decimal, the error number that ReportComError gives.
constexpr HRESULT kComCallFailed = static_cast<HRESULT>(0x80040FA1u);

// 0x80004005 is plain E_FAIL and 0x8000FFFF is E_UNEXPECTED, so a host that is alive but answers
// with one of them is replaced too.
bool IsRestartable(HRESULT hr) {
  return hr == static_cast<HRESULT>(0x80004005u) || hr == static_cast<HRESULT>(0x8000FFFFu) ||
         hr == static_cast<HRESULT>(0x800706BAu);
}

void Check(HRESULT hr) {
  if (FAILED(hr)) throw _com_error(hr);
}

std::wstring Upper(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// The string a VARIANT holds directly or by reference; false for others.
bool StringOf(const VARIANT& v, std::wstring* out) {
  // A null BSTR is a valid empty string in COM, so it counts as a string and gives true.
  if (v.vt == VT_BSTR) {
    *out = v.bstrVal ? v.bstrVal : L"";
    return true;
  }
  if (v.vt == (VT_BYREF | VT_BSTR) && v.pbstrVal) {
    *out = *v.pbstrVal ? *v.pbstrVal : L"";
    return true;
  }
  if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) return StringOf(*v.pvarVal, out);
  return false;
}

// The array a VARIANT holds directly or by reference; null for others.
SAFEARRAY* ArrayOf(const VARIANT& v) {
  // VT_ARRAY is a flag beside the element type, so arrays of all element types match. The array
  // still belongs to the variant, and the caller must not destroy it.
  if (v.vt & VT_ARRAY) return (v.vt & VT_BYREF) ? (v.pparray ? *v.pparray : nullptr) : v.parray;
  if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) return ArrayOf(*v.pvarVal);
  return nullptr;
}

// A setting as a number, whatever its type; false when it is none.
bool NumberOf(const VARIANT& v, LONG* out) {
  // Converting into a separate variant leaves the input as it was. The text "85" gives 85, and an
  // empty variant converts to 0 rather than failing.
  CComVariant n;
  if (FAILED(VariantChangeType(&n, &v, 0, VT_I4))) return false;
  *out = n.lVal;
  return true;
}

// Writes or reads one zone record, the class id followed by the zone's own data. A zone without
// IPersistStreamInit gives S_FALSE and leaves the stream untouched, which is why Save counts only
// zones that have it.
HRESULT PersistZone(IStream* stream, IKSZone* zone, bool save) {
  CComPtr<IPersistStreamInit> persist;
  if (!zone || FAILED(zone->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist))) || !persist)
    return S_FALSE;
  if (save) {
    CLSID clsid{};
    Check(CLSIDFromProgID(L"zonebook.KSZone.1", &clsid));
    Check(WriteClassStm(stream, clsid));
    Check(persist->Save(stream, TRUE));
  } else {
    CLSID clsid{};
    // Moves the stream past the class id, so that Load of the zone starts at the zone's own data.
    Check(ReadClassStm(stream, &clsid));
    Check(persist->Load(stream));
  }
  return S_OK;
}

// A COM error of a method becomes error 4001 with the error's text.
HRESULT ReportComError(const _com_error& e) {
  return CKSException(kComCallFailed, CKSException(e).message()).ReportError(IID_IKSExtractionProcess);
}

}  // namespace

HRESULT COCRKSExtractionProcess::FinalConstruct() {
  // A host that cannot be made fails the creation of this object as well.
  HRESULT hr = CreateHost();
  if (FAILED(hr)) return hr;
  return CoCreateFreeThreadedMarshaler(static_cast<IKSExtractionProcess*>(this), &marshaler_);
}

void COCRKSExtractionProcess::FinalRelease() {
  marshaler_.Release();
  host_.Release();
  zones_.clear();
  saved_.Release();
}

HRESULT COCRKSExtractionProcess::CreateHost() {
  // The creation below writes through the address of host_, so a pointer still held would be
  // overwritten without being released.
  host_.Release();
  return glyphclient::CreateHostObject(L"glyphwest.KSExtractionProcess", CLSCTX_LOCAL_SERVER, IID_IKSExtractionProcess,
                                       reinterpret_cast<void**>(&host_));
}

IKSExtractionProcess* COCRKSExtractionProcess::Host() {
  // After a failed restart no host may be held; the throw turns a call in that state into an error
  // instead of a null dereference.
  if (!host_) throw _com_error(E_POINTER);
  return host_;
}

// Makes a new host and gives it the state kept here. With report the caller still gets an error,
// but the refilled host is in place for the next call.
HRESULT COCRKSExtractionProcess::RestoreProcess(bool report) {
  glyphclient::PumpThreadMessages();
  HRESULT hr = CreateHost();
  if (FAILED(hr)) return hr;
  // saved_ is set only by a Load that could save the host's state again, so without one the
  // restart goes on with the properties and zones alone.
  if (saved_) {
    CComPtr<IPersistStreamInit> persist;
    if (FAILED(hr = host_->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist)))) return hr;
    if (!persist) return E_POINTER;
    LARGE_INTEGER zero{};
    // Earlier writing or reading has left the position elsewhere, and the state has to be read
    // from its start.
    if (FAILED(hr = saved_->Seek(zero, STREAM_SEEK_SET, nullptr))) return hr;
    persist->Load(saved_);
  }
  std::wstring name;
  for (size_t i = 0;; ++i) {
    CComVariant value;
    // GetAt is asked for rising positions until it reports that there is no entry left.
    if (!kept_.GetAt(i, &name, &value)) break;
    host_->put_Properties(CComBSTR(name.c_str()), value);
  }
  for (IKSZone* zone : zones_) host_->AddZone(zone);
  if (!report) return S_OK;
  return CKSException(kFailedToZoneOcr).ReportError(IID_IKSExtractionProcess);
}

template <class Call>
HRESULT COCRKSExtractionProcess::ForwardWithRestart(Call call) {
  HRESULT hr = call(Host());
  if (!IsRestartable(hr)) return hr;
  host_.Release();
  // The call itself is not repeated. The caller gets the reported failure, even when the restart
  // has already given the new host the same property or zone.
  return RestoreProcess(true);
}

HRESULT COCRKSExtractionProcess::get_Properties(BSTR Name, VARIANT* pVal) {
  try {
    return ForwardWithRestart([&](IKSExtractionProcess* h) { return h->get_Properties(Name, pVal); });
  } catch (const _com_error& e) {
    return ReportComError(e);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT COCRKSExtractionProcess::put_Properties(BSTR Name, VARIANT newVal) {
  try {
    // Kept before the call, so that a restart caused by this very call already includes the value.
    // A failure to keep it does not stop the forwarding.
    glyphclient::KeepProperty(kept_, Name, newVal);
  } catch (...) {
  }
  try {
    return ForwardWithRestart([&](IKSExtractionProcess* h) { return h->put_Properties(Name, newVal); });
  } catch (const _com_error& e) {
    return ReportComError(e);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT COCRKSExtractionProcess::get_Zones(VARIANT* pVal) {
  if (!pVal) return E_POINTER;
  // The list comes from zones_ and not from the host. Without zones it is an empty array, not an
  // empty variant.
  SAFEARRAY* list = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(zones_.size()));
  if (!list) return E_OUTOFMEMORY;
  for (LONG i = 0; i < static_cast<LONG>(zones_.size()); ++i) {
    CComVariant entry(static_cast<IDispatch*>(zones_[i].p));
    // The array takes its own copy with its own reference, so the entry may release its reference
    // at the end of each pass.
    SafeArrayPutElement(list, &i, &entry);
  }
  VariantClear(pVal);
  pVal->vt = VT_ARRAY | VT_VARIANT;
  pVal->parray = list;
  return S_OK;
}

HRESULT COCRKSExtractionProcess::AddZone(IDispatch* Zone) {
  try {
    CComPtr<IKSZone> zone;
    HRESULT hr = Zone ? Zone->QueryInterface(IID_IKSZone, reinterpret_cast<void**>(&zone)) : E_NOINTERFACE;
    // An object that is not a zone is still passed to the host below, which decides about it;
    // other failures of the query end the call.
    if (FAILED(hr) && hr != E_NOINTERFACE) throw _com_error(hr);
    // Only zones are kept: a null entry would be handed to every new host
    // and left out of the saved form's records while counted in it.
    if (zone) zones_.push_back(zone);
    return ForwardWithRestart([&](IKSExtractionProcess* h) { return h->AddZone(Zone); });
  } catch (const _com_error& e) {
    return ReportComError(e);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT COCRKSExtractionProcess::RemoveZone(BSTR Name) {
  try {
    const std::wstring name = Name ? Name : L"";
    for (auto it = zones_.begin(); it != zones_.end(); ++it) {
      CComBSTR zone_name;
      // The comparison is exact, including case, and a null name equals an empty one. Only the
      // first match is removed, before the host is called, so that a restart does not add the zone
      // again.
      if (SUCCEEDED((*it)->get_Name(&zone_name)) && name == (zone_name ? static_cast<const wchar_t*>(zone_name) : L"")) {
        zones_.erase(it);
        break;
      }
    }
    return ForwardWithRestart([&](IKSExtractionProcess* h) { return h->RemoveZone(Name); });
  } catch (const _com_error& e) {
    return ReportComError(e);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT COCRKSExtractionProcess::ProcessPage(IDispatch* Page, VARIANT* Result) {
  try {
    CComPtr<IKSPage> page;
    HRESULT hr = Page ? Page->QueryInterface(IID_IKSPage, reinterpret_cast<void**>(&page)) : E_NOINTERFACE;
    if (FAILED(hr) && hr != E_NOINTERFACE) throw _com_error(hr);
    if (!page) throw _com_error(E_POINTER);
    CComPtr<IKSData> data;
    Check(data.CoCreateInstance(L"zonebook.KSData.1", nullptr, CLSCTX_ALL));
    if (!data) throw _com_error(E_POINTER);
    // A new data object goes onto the page for each run, so a result left by an earlier run cannot
    // be taken for this one.
    Check(page->put_Data(CComBSTR(L"ZoneDataObj"), CComVariant(static_cast<IDispatch*>(data.p))));
    hr = Host()->ProcessPage(Page, Result);
    if (IsRestartable(hr)) {
      host_.Release();
      // No error is reported yet, because the page gets a second try on the new host.
      HRESULT restart = RestoreProcess(false);
      if (FAILED(restart)) return restart;
      try {
        hr = Host()->ProcessPage(Page, Result);
      } catch (...) {
        // An exception in the second try is treated like a failing code, so it also ends in the
        // final restart and its reported error.
        hr = E_FAIL;
      }
      if (FAILED(hr)) {
        host_.Release();
        return RestoreProcess(true);
      }
    }
    CComVariant item;
    // The item is read again because the page may hold a different object after the run. If it
    // cannot be read, the object put there before the call is used.
    if (SUCCEEDED(page->get_Data(CComBSTR(L"ZoneDataObj"), &item))) {
      data.Release();
      IUnknown* object = (item.vt == VT_DISPATCH || item.vt == VT_UNKNOWN) ? item.punkVal : nullptr;
      if (object) object->QueryInterface(IID_IKSData, reinterpret_cast<void**>(&data));
    }
    if (!data) throw _com_error(E_POINTER);
    CComBSTR name;
    Check(data->get_Name(&name));
    // Only S_OK itself together with a named data object counts as a result. With another success
    // code or an empty name, Result is not touched here and no fields are marked.
    if (hr == S_OK && name && name[0]) {
      if (Result) {
        SAFEARRAY* list = SafeArrayCreateVector(VT_VARIANT, 0, 1);
        if (!list) throw _com_error(E_OUTOFMEMORY);
        LONG at = 0;
        CComVariant element(static_cast<IDispatch*>(data.p));
        SafeArrayPutElement(list, &at, &element);
        VariantClear(Result);
        Result->vt = VT_ARRAY | VT_VARIANT;
        Result->parray = list;
      }
      CComVariant invalid, current, required;
      Host()->get_Properties(CComBSTR(L"INVALIDFIELDS"), &invalid);
      Host()->get_Properties(CComBSTR(L"CURRENTCONFIDENCE"), &current);
      Host()->get_Properties(CComBSTR(L"CONFIDENCE"), &required);
      LONG mark = 0, now = 0, wanted = 0;
      // With a nonzero INVALIDFIELDS, a current confidence of 60 against a required 80 marks the
      // fields, while 80 against 80 does not. A current value of -1 is left out, although it would
      // be below the requirement.
      if (NumberOf(invalid, &mark) && mark != 0 && NumberOf(current, &now) && NumberOf(required, &wanted) &&
          now != -1 && now < wanted)
        MarkInvalidFields(page);
    }
    return hr;
  } catch (const _com_error& e) {
    return ReportComError(e);
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSExtractionProcess);
  } catch (...) {
    return E_FAIL;
  }
}

// Adds to the document's INVALIDFIELDS list each field whose value contains the zone's name
// between dollar signs. The document is written once, at the end, so an early return leaves its
// property as it was.
void COCRKSExtractionProcess::MarkInvalidFields(IKSPage* page) {
  CComPtr<IDispatch> owner;
  if (FAILED(page->get_Document(&owner)) || !owner) return;
  CComQIPtr<IKSDocument> document(owner);
  if (!document) return;
  CComVariant zone_name;
  Host()->get_Properties(CComBSTR(L"Name"), &zone_name);
  std::wstring zone;
  StringOf(zone_name, &zone);
  // Both sides are upper-cased, so zone Total gives $TOTAL$ and is found in a field value such as
  // "sum $total$".
  const std::wstring key = Upper(L"$" + zone + L"$");
  CComVariant held;
  document->get_Property(CComBSTR(L"INVALIDFIELDS"), &held);
  // The list is worked on as a copy of its own.
  SAFEARRAY* list = nullptr;
  if (SAFEARRAY* given = ArrayOf(held)) {
    if (FAILED(SafeArrayCopy(given, &list))) return;
  }
  auto drop = [&] {
    if (list) SafeArrayDestroy(list);
  };
  CComVariant names;
  if (FAILED(document->get_FieldNames(&names)) || !ArrayOf(names)) {
    drop();
    return;
  }
  SAFEARRAY* fields = ArrayOf(names);
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(fields, 1, &lo);
  SafeArrayGetUBound(fields, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    CComVariant element;
    std::wstring field;
    if (FAILED(SafeArrayGetElement(fields, &i, &element)) || !StringOf(element, &field)) {
      // One unreadable field name gives up the whole update, not just that field.
      drop();
      return;
    }
    CComBSTR value;
    document->get_Field(CComBSTR(field.c_str()), &value);
    if (Upper(value ? static_cast<const wchar_t*>(value) : L"").find(key) == std::wstring::npos) continue;
    if (list) {
      if (SafeArrayGetDim(list) != 1) {
        drop();
        return;
      }
      LONG llo = 0, lhi = -1;
      SafeArrayGetLBound(list, 1, &llo);
      SafeArrayGetUBound(list, 1, &lhi);
      bool present = false;
      for (LONG j = llo; j <= lhi && !present; ++j) {
        CComVariant entry;
        std::wstring text;
        if (SUCCEEDED(SafeArrayGetElement(list, &j, &entry)) && StringOf(entry, &text))
          present = Upper(text) == Upper(field);
      }
      // Names are compared without regard to case, so a field already listed is not added twice.
      if (present) continue;
      // The size is the old count plus one: bounds 0 to 2 hold 3 entries, 2 - 0 + 2 gives 4, and
      // the new entry goes to index 3. An empty list, with its upper bound one below the lower,
      // grows to 1.
      SAFEARRAYBOUND grown{static_cast<ULONG>(lhi - llo + 2), llo};
      if (FAILED(SafeArrayRedim(list, &grown))) {
        drop();
        return;
      }
      LONG at = lhi + 1;
      CComVariant entry(field.c_str());
      SafeArrayPutElement(list, &at, &entry);
    } else {
      list = SafeArrayCreateVector(VT_VARIANT, 0, 1);
      if (!list) return;
      LONG at = 0;
      CComVariant entry(field.c_str());
      SafeArrayPutElement(list, &at, &entry);
    }
  }
  // Still null when the document held no list and no field matched, so no empty property is
  // created.
  if (!list) return;
  VARIANT out;
  VariantInit(&out);
  out.vt = VT_ARRAY | VT_VARIANT;
  out.parray = list;
  document->put_Property(CComBSTR(L"INVALIDFIELDS"), out);
  // The variant took over the list, so this clears both; drop must not be called after that point.
  VariantClear(&out);
}

HRESULT COCRKSExtractionProcess::Save(IStream* pStm, BOOL fClearDirty) {
  if (!pStm || !host_) return E_POINTER;
  CComPtr<IPersistStreamInit> persist;
  HRESULT hr = host_->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist));
  // The restart happens before anything is written, so the stream holds no remains of a failed
  // attempt.
  if (hr == HV_RPC_E_SERVER_UNAVAILABLE) {
    host_.Release();
    if (FAILED(hr = RestoreProcess(false))) return hr;
    hr = host_->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist));
  }
  if (FAILED(hr)) return hr;
  if (!persist) return E_POINTER;
  if (FAILED(hr = persist->Save(pStm, fClearDirty))) return hr;
  // The count must equal the number of records that PersistZone writes. With three zones of which
  // two can be persisted, it is 2 and two records follow.
  uint32_t count = 0;
  for (IKSZone* zone : zones_) {
    CComPtr<IPersistStreamInit> p;
    if (SUCCEEDED(zone->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&p))) && p) ++count;
  }
  if (FAILED(hr = pStm->Write(&count, 4, nullptr))) return hr;
  try {
    for (IKSZone* zone : zones_) PersistZone(pStm, zone, true);
  } catch (const _com_error& e) {
    return e.Error();
  }
  return S_OK;
}

// Reads what Save wrote in the same order: the host's state, a four-byte count, then the zone
// records.
HRESULT COCRKSExtractionProcess::Load(IStream* pStm) {
  if (!pStm || !host_) return E_POINTER;
  try {
    CComPtr<IPersistStreamInit> persist;
    Check(host_->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist)));
    if (!persist) return E_POINTER;
    Check(persist->Load(pStm));
    uint32_t count = 0;
    ULONG got = 0;
    Check(pStm->Read(&count, 4, &got));
    if (got != 4) return STG_E_READFAULT;
    for (uint32_t i = 0; i < count; ++i) {
      CComPtr<IKSZone> zone;
      Check(zone.CoCreateInstance(L"zonebook.KSZone.1", nullptr, CLSCTX_ALL));
      PersistZone(pStm, zone, false);
      CComBSTR name;
      zone->get_Name(&name);
      // The host's loaded state may already contain a zone of this name, so that one is removed
      // before the zone kept here is added.
      host_->RemoveZone(name);
      AddZone(zone);
    }
    // The old state goes first, so if the new one cannot be saved, a restart uses none rather than
    // an outdated one. That failure does not fail the load.
    saved_.Release();
    CComPtr<IStream> state = hv::common::MemoryStream();
    if (SUCCEEDED(persist->Save(state, FALSE))) saved_ = state;
    return S_OK;
  } catch (const _com_error& e) {
    return e.Error();
  }
}

OBJECT_ENTRY_AUTO(CLSID_OCRKSExtractionProcess, COCRKSExtractionProcess)
