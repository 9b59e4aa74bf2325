#include "protocol/multistatus.h"

#include <cwchar>
#include <string_view>
#include <vector>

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
  // Read in place: every row of a listing carries one.
  std::wstring_view text;
  if (element.value.vt == VT_BSTR && element.value.bstrVal != nullptr)
    text = std::wstring_view(element.value.bstrVal, SysStringLen(element.value.bstrVal));
  constexpr std::wstring_view kPrefix = L"HTTP/1.1 ";
  if (text.substr(0, kPrefix.size()) != kPrefix || text.size() < kPrefix.size() + 3) throw kHrBadResponse;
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

// The code a child of a response gives its properties (or the row), and
// the "HV:errorcode" element behind it; throws kHrBadResponse for a child
// that is malformed.  False for a child that carries no status.
bool ChildCode(const PropVal& child, HRESULT* code, const PropVal** errorElement) {
  *code = 0;
  *errorElement = nullptr;
  size_t at = 0;
  if (child.id == kIdPropStat) {
    if (child.FindChild(kIdHvErrorCode, &at)) {
      *errorElement = &(*child.children)[at];
      *code = CodeFromErrorElement(**errorElement);
    } else if (child.FindChild(kIdStatus, &at)) {
      const PropVal& status = (*child.children)[at];
      if (status.value.vt != VT_BSTR) throw kHrBadResponse;
      *code = CodeFromStatusElement(status);
    } else {
      throw kHrBadResponse;
    }
    return true;
  }
  if (child.id == kIdHvErrorCode) {
    *code = CodeFromErrorElement(child);
    *errorElement = &child;
    return true;
  }
  if (child.id == kIdStatus) {
    *code = CodeFromStatusElement(child);
    return true;
  }
  return false;
}

// The properties a propstat child of a response holds in its "D:prop".
const PropVal::List* PropListOf(const PropVal& holder) {
  size_t at = 0;
  if (holder.id == kIdResponse || !holder.FindChild(kIdProp, &at)) return nullptr;
  return (*holder.children)[at].children.get();
}

// Appends the properties of `holder` (a propstat or a response) to the row,
// or marks the row itself when it carries no "D:prop".  `take`: the
// properties are moved out of `holder`, which no one else holds.
void ApplyCode(PropVal& row, PropVal& holder, const PropVal* errorElement, HRESULT code, bool take) {
  size_t at = 0;
  if (holder.id != kIdResponse && holder.FindChild(kIdProp, &at)) {
    PropVal& prop = (*holder.children)[at];
    if (!prop.children) return;
    take = take && holder.children.use_count() == 1 && prop.children.use_count() == 1;
    for (PropVal& property : *prop.children) {
      PropVal& added = take ? row.AddChild(std::move(property)) : row.AddChild(property);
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

size_t CheckMultiStatusResponse(const PropVal& response) {
  if (response.id != kIdResponse || response.GetChildCount() == 0) throw kHrBadResponse;
  size_t size = 0;
  for (const PropVal& child : *response.children) {
    HRESULT code = 0;
    const PropVal* errorElement = nullptr;
    if (child.id == kIdHref) {
      ++size;
    } else if (ChildCode(child, &code, &errorElement)) {
      const PropVal::List* properties = PropListOf(child);
      size += properties ? properties->size() : 0;
    }
  }
  return size;
}

PropVal MultiStatusRow(PropVal& response, size_t size, bool mine) {
  PropVal row(kIdRow, response.type);
  if (size > 0) row.children = PropListRef::Make(size);
  for (PropVal& child : *response.children) {
    if (child.id == kIdHref) {
      if (mine) row.AddChild(std::move(child));
      else row.AddChild(child);
      continue;
    }
    HRESULT code = 0;
    const PropVal* errorElement = nullptr;
    if (!ChildCode(child, &code, &errorElement)) continue;
    ApplyCode(row, child.id == kIdPropStat ? child : response, errorElement, code, mine);
  }
  return row;
}

void ConvertMultiStatusResponse(PropVal& response) {
  const size_t size = CheckMultiStatusResponse(response);
  response = MultiStatusRow(response, size, response.children.use_count() == 1);
}

void ConvertMultiStatus(std::shared_ptr<PropVal>& tree) {
  TraceA("ConvertMultiStatus");
  if (!tree || tree->GetChildCount() == 0) return;
  // First every response is checked (a malformed one leaves the caller's
  // tree as it was) and each row's size counted, so that its list is made
  // once at its size.
  // A small reply's sizes stay on the stack.
  const size_t responses = tree->children->size();
  size_t fewSizes[16];
  std::vector<size_t> manySizes;
  size_t* sizes = fewSizes;
  if (responses > std::size(fewSizes)) {
    manySizes.resize(responses);
    sizes = manySizes.data();
  }
  size_t index = 0;
  for (const PropVal& response : *tree->children) sizes[index++] = CheckMultiStatusResponse(response);
  // A tree that no one else holds is converted where it stands: each
  // response becomes its row in its own slot (its records moved, the rest
  // let go of at once), so a large listing is never held twice and a small
  // reply makes no second root.
  if (tree.use_count() == 1 && tree->children.use_count() == 1) {
    index = 0;
    for (PropVal& response : *tree->children) {
      const bool mine = response.children.use_count() == 1;
      response = MultiStatusRow(response, sizes[index++], mine);
    }
    KeepRowsOnly(*tree);
    return;
  }
  auto root = std::make_shared<PropVal>(tree->id, tree->type);
  root->children = PropListRef::Make(responses);
  index = 0;
  for (PropVal& response : *tree->children)
    root->children->push_back(MultiStatusRow(response, sizes[index++], false));
  tree = root;
}

void KeepRowsOnly(PropVal& root) {
  PropListRef rows = std::move(root.children);
  root = PropVal(root.id, root.type);
  root.children = std::move(rows);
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
