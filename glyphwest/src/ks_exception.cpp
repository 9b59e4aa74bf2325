/*
 * Builds errors from string ids and hands them to COM as the thread's error object.
 */
#include "ks_exception.h"

#include "oleauto.h"
#include "recipro/recipro.h"

namespace glyphwest {

std::wstring LoadHostString(unsigned id) {
  switch (id) {
    case 202: return L"Invalid property type.";
    case 203: return L"The specified language is not available.";
    case 401: return L"Failed to convert TIFF-JPEG.";
    case 402: return L"Tamsik does not support images over 600 dpi";
    case 4001: return L"A COM call failed: %s";
    case 4002: return L"There is no property with the name \"%s\".";
    case 4007: return L"Cannot insert \"%s\" property.";
    default: break;
  }
  const auto& table = recipro::LanguageTable();
  // The first test keeps the unsigned subtraction from wrapping; id 204 is entry 0 of the table.
  if (id >= 204 && id - 204 < table.size()) {
    std::string n = table[id - 204].name;
    return std::wstring(n.begin(), n.end());
  }
  return L"";
}

// Id 202 is 0xCA, so its code is 0x800400CA.
CKSException::CKSException(unsigned short id)
    : code_(static_cast<HRESULT>(0x80040000u | id)), message_(LoadHostString(id)) {}

HRESULT CKSException::ReportError(const GUID& iid) const {
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create)) || !create) return code_;
  // Without a message the id is taken back from the code's low 16 bits: 0x800400CA gives 202.
  std::wstring text = message_.empty() ? LoadHostString(static_cast<unsigned>(code_) & 0xFFFF) : message_;
  create->SetDescription(const_cast<LPOLESTR>(text.c_str()));
  create->SetGUID(iid);
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
    // COM keeps its own reference, so both local ones are released.
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
  return code_;
}

}  // namespace glyphwest
