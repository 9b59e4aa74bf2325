#include "protocol/multistatus.h"

#include <cwchar>

#include "protocol/error_codes.h"
#include "protocol/error_texts.h"
#include "protocol/trace.h"

namespace repoclient {

namespace {

constexpr HRESULT kHrAccessDenied = static_cast<HRESULT>(0xC0042335u);
constexpr HRESULT kHrFieldNotFound = static_cast<HRESULT>(0xC0042338u);
constexpr HRESULT kHrDependencyFailed = static_cast<HRESULT>(0xC004235Eu);

std::wstring Text(const PropVal& record) {
  if (record.value.vt != VT_BSTR || record.value.bstrVal == nullptr) return {};
  return std::wstring(record.value.bstrVal, SysStringLen(record.value.bstrVal));
}

void SetError(PropVal& record, HRESULT code) {
  VariantClear(&record.value);
  record.value.vt = VT_ERROR;
  record.value.scode = code;
}

HRESULT CodeFromErrorElement(const PropVal& element) {
  std::wstring text = Text(element);
  unsigned int code = 0;
  if (element.value.vt == VT_I4 || element.value.vt == VT_UI4) return static_cast<HRESULT>(element.value.lVal);
  if (text.empty() || swscanf(text.c_str(), L"%x", &code) != 1) throw kHrBadResponse;
  return static_cast<HRESULT>(code);
}

HRESULT CodeFromStatusElement(const PropVal& element) {
  std::wstring text = Text(element);
  static const std::wstring kPrefix = L"HTTP/1.1 ";
  if (text.compare(0, kPrefix.size(), kPrefix) != 0 || text.size() < kPrefix.size() + 3) throw kHrBadResponse;
  int status = 0;
  for (size_t i = kPrefix.size(); i < kPrefix.size() + 3; ++i) {
    if (text[i] < L'0' || text[i] > L'9') throw kHrBadResponse;
    status = status * 10 + (text[i] - L'0');
  }
  if (status < 100) throw kHrBadResponse;
  if (status == 401 || status == 403) return kHrAccessDenied;
  if (status == 404) return kHrFieldNotFound;
  return 0;
}

// Appends the properties of `holder` (a propstat or a response) to the row,
// or marks the row itself when it carries no "D:prop".
void ApplyCode(PropVal& row, const PropVal& holder, const PropVal* errorElement, HRESULT code) {
  size_t at = 0;
  if (holder.id != kIdResponse && holder.FindChild(kIdProp, &at)) {
    const PropVal& prop = (*holder.children)[at];
    if (!prop.children) return;
    for (const PropVal& property : *prop.children) {
      PropVal& added = row.AddChild(property);
      if (code != 0) {
        SetError(added, code);
        size_t e = 0;
        if (errorElement != nullptr && errorElement->FindProperty(kIdErrorString, &e))
          added.AddProperty((*errorElement->properties)[e]);
      }
    }
    return;
  }
  SetError(row, code);
  size_t e = 0;
  if (errorElement != nullptr && code != 0 && errorElement->FindProperty(kIdErrorString, &e))
    row.AddProperty((*errorElement->properties)[e]);
}

}  // namespace

void ConvertMultiStatus(std::shared_ptr<PropVal>& tree) {
  TraceA("ConvertMultiStatus");
  if (!tree || tree->GetChildCount() == 0) return;
  auto root = std::make_shared<PropVal>(tree->id, tree->type);
  for (const PropVal& response : *tree->children) {
    if (response.id != kIdResponse || response.GetChildCount() == 0) throw kHrBadResponse;
    PropVal& row = root->AddChild(PropVal(kIdRow, response.type));
    for (const PropVal& child : *response.children) {
      if (child.id == kIdHref) {
        row.AddChild(child);
        continue;
      }
      const PropVal* errorElement = nullptr;
      HRESULT code = 0;
      if (child.id == kIdPropStat) {
        size_t at = 0;
        if (child.FindChild(kIdHvErrorCode, &at)) {
          errorElement = &(*child.children)[at];
          code = CodeFromErrorElement(*errorElement);
        } else if (child.FindChild(kIdStatus, &at)) {
          const PropVal& status = (*child.children)[at];
          if (status.value.vt != VT_BSTR) throw kHrBadResponse;
          code = CodeFromStatusElement(status);
        } else {
          throw kHrBadResponse;
        }
        ApplyCode(row, child, errorElement, code);
      } else if (child.id == kIdHvErrorCode) {
        code = CodeFromErrorElement(child);
        ApplyCode(row, response, &child, code);
      } else if (child.id == kIdStatus) {
        code = CodeFromStatusElement(child);
        ApplyCode(row, response, nullptr, code);
      }
    }
  }
  tree = root;
}

HRESULT GetRecordErrorCode(const PropVal& record) {
  HRESULT code = record.value.vt == VT_ERROR ? record.value.scode : S_OK;
  size_t at = 0;
  if (record.FindProperty(kIdErrorString, &at)) {
    std::wstring detail = Text((*record.properties)[at]);
    if (FormatServerErrorStrings(detail, code)) return kHrDescriptionSet;
  }
  return code;
}

void CheckMultiStatusReply(const PropVal& reply) {
  if (reply.id != kIdMultiStatus || !reply.children) return;
  for (const PropVal& row : *reply.children) {
    if (row.id != kIdRow) continue;
    if (row.value.vt == VT_ERROR) {
      HRESULT code = GetRecordErrorCode(row);
      if (FAILED(code)) throw code;
    }
    if (!row.children) continue;
    const auto& children = *row.children;
    for (size_t i = 0; i < children.size(); ++i) {
      if (children[i].value.vt != VT_ERROR) continue;
      HRESULT code = GetRecordErrorCode(children[i]);
      // A failure that only follows another one points at the cause.
      while (code == kHrDependencyFailed && i + 1 < children.size()) {
        ++i;
        if (children[i].value.vt != VT_ERROR) continue;
        code = GetRecordErrorCode(children[i]);
      }
      if (FAILED(code)) throw code;
    }
  }
}

}  // namespace repoclient
