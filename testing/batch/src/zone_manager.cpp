/*
 * Keeps a list of named rectangles in the order they were added and gives it out either as one
 * line of text or as a markup element with a child for each zone. Loading reads such an element
 * back and replaces the list. The stored list is used only under the object's lock.
 */
#include "batch_objects.h"

namespace hv::batch {

HRESULT CKSZoneManager::AddZone(BSTR Name, LONG Left, LONG Top, LONG Width, LONG Height) {
  // Only the name is checked: repeated names are kept as separate zones, and the numbers are taken
  // as they are.
  if (!Name || !*Name) return E_INVALIDARG;
  CComObjectLockT<CKSZoneManager> lock(this);
  if (zones_.size() >= kMaxItems) return E_OUTOFMEMORY;
  zones_.push_back({Name, Left, Top, Width, Height});
  return S_OK;
}

HRESULT CKSZoneManager::GetZoneList(BSTR* List) {
  if (!List) return E_POINTER;
  CComObjectLockT<CKSZoneManager> lock(this);
  std::wstring out;
  for (const Zone& z : zones_) {
    // Two zones read as "a:1,2,3,4;b:5,6,7,8", in the order left, top, width, height. With no
    // zones the result is an empty string, not null.
    if (!out.empty()) out += L';';
    out += z.name + L':' + std::to_wstring(z.left) + L',' + std::to_wstring(z.top) + L',' +
           std::to_wstring(z.width) + L',' + std::to_wstring(z.height);
  }
  *List = SysAllocString(out.c_str());
  return *List ? S_OK : E_OUTOFMEMORY;
}

HRESULT CKSZoneManager::SaveProperties(IKSXMLMarkup* Markup) {
  if (!Markup) return E_POINTER;
  CComObjectLockT<CKSZoneManager> lock(this);
  CComBSTR element(L"ZoneManager"), zone(L"Zone"), empty(L"");
  HRESULT hr = Markup->OpenElement(element, empty);
  for (const Zone& z : zones_) {
    // A failure inside one zone ends the loop here and is returned.
    if (FAILED(hr)) return hr;
    hr = Markup->OpenElement(zone, empty);
    if (SUCCEEDED(hr)) hr = Put(Markup, L"Name", z.name);
    if (SUCCEEDED(hr)) hr = Put(Markup, L"Left", std::to_wstring(z.left));
    if (SUCCEEDED(hr)) hr = Put(Markup, L"Top", std::to_wstring(z.top));
    if (SUCCEEDED(hr)) hr = Put(Markup, L"Width", std::to_wstring(z.width));
    if (SUCCEEDED(hr)) hr = Put(Markup, L"Height", std::to_wstring(z.height));
    if (SUCCEEDED(hr)) hr = Markup->CloseElement();
  }
  if (SUCCEEDED(hr)) hr = Markup->CloseElement();
  return hr;
}

HRESULT CKSZoneManager::LoadProperties(IKSXMLMarkup* Markup) {
  LONG depth = 0;
  HRESULT hr = ExpectElement(Markup, L"ZoneManager", &depth);
  if (FAILED(hr)) return hr;
  std::vector<Zone> loaded;
  for (;;) {
    bool found = false;
    hr = NextChild(Markup, depth, L"Zone", &found);
    if (FAILED(hr)) return hr;
    if (!found) break;
    Zone z;
    std::wstring l, t, w, h;
    // All five values must be present and the four numbers must be whole decimals that fit a LONG,
    // so a Width of "x" refuses the entire element.
    if (FAILED(Value(Markup, L"Name", &z.name)) || z.name.empty() || FAILED(Value(Markup, L"Left", &l)) ||
        FAILED(Value(Markup, L"Top", &t)) || FAILED(Value(Markup, L"Width", &w)) ||
        FAILED(Value(Markup, L"Height", &h)) || !ParseLong(l, &z.left) || !ParseLong(t, &z.top) ||
        !ParseLong(w, &z.width) || !ParseLong(h, &z.height) || loaded.size() >= kMaxItems)
      return E_INVALIDARG;
    loaded.push_back(std::move(z));
  }
  // The lock covers only the exchange; until this point the old zones remain in place, so a failed
  // load keeps them.
  CComObjectLockT<CKSZoneManager> lock(this);
  zones_ = std::move(loaded);
  return S_OK;
}

}  // namespace hv::batch
