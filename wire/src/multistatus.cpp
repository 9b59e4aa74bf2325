#include "wire/multistatus.h"

#include <cwchar>
#include <string_view>
#include <vector>

#include "wire/error_codes.h"
#include "wire/error_texts.h"
#include "wire/trace.h"
#include "pending_text.h"

namespace repoclient {

namespace {

constexpr HRESULT kHrAccessDenied = static_cast<HRESULT>(0xC0042335u);
constexpr HRESULT kHrFieldNotFound = static_cast<HRESULT>(0xC0042338u);
constexpr HRESULT kHrDependencyFailed = static_cast<HRESULT>(0xC004235Eu);

// The conversion walks the reader's tree before callers see it: its lists
// are read raw (their texts not made into values), and a text may still be
// the reply's bytes (pending_text.h).

std::wstring Text(const PropVal& record) {
  if (IsPendingText(record.value)) {
    PropVal holder(record.id, record.type);
    MakePendingValue(record.value, holder);
    return Text(holder);
  }
  if (record.value.vt != VT_BSTR || record.value.bstrVal == nullptr) return {};
  return std::wstring(record.value.bstrVal, SysStringLen(record.value.bstrVal));
}

// The first record of `list` with `id`, or null.
PropVal* RawFind(const PropListRef& list, ULONG id) {
  if (!list) return nullptr;
  for (PropVal& record : *list.raw())
    if (record.id == id) return &record;
  return nullptr;
}

void SetError(PropVal& record, HRESULT code) {
  if (!IsPendingText(record.value)) VariantClear(&record.value);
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

// The status of a status line: a text as it stands (UTF-16 or, kept as the
// reply's bytes, UTF-8; the line's characters that count are ASCII, so
// both read alike).
template <class Text>
HRESULT CodeFromStatusLine(Text text) {
  constexpr std::string_view kPrefix = "HTTP/1.1 ";
  if (text.size() < kPrefix.size() + 3) throw kHrBadResponse;
  for (size_t i = 0; i < kPrefix.size(); ++i)
    if (text[i] != static_cast<typename Text::value_type>(kPrefix[i])) throw kHrBadResponse;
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

HRESULT CodeFromStatusElement(const PropVal& element) {
  // Read in place: every row of a listing carries one.
  if (IsPendingText(element.value)) return CodeFromStatusLine(PendingBytes(element.value));
  std::wstring_view text;
  if (element.value.vt == VT_BSTR && element.value.bstrVal != nullptr)
    text = std::wstring_view(element.value.bstrVal, SysStringLen(element.value.bstrVal));
  return CodeFromStatusLine(text);
}

// The code a child of a response gives its properties (or the row), and
// the "HV:errorcode" element behind it; throws kHrBadResponse for a child
// that is malformed.  False for a child that carries no status.
bool ChildCode(const PropVal& child, HRESULT* code, const PropVal** errorElement) {
  *code = 0;
  *errorElement = nullptr;
  if (child.id == kIdPropStat) {
    if (const PropVal* error = RawFind(child.children, kIdHvErrorCode)) {
      *errorElement = error;
      *code = CodeFromErrorElement(*error);
    } else if (const PropVal* status = RawFind(child.children, kIdStatus)) {
      if (status->value.vt != VT_BSTR && !IsPendingText(status->value)) throw kHrBadResponse;
      *code = CodeFromStatusElement(*status);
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
  const PropVal* prop = holder.id == kIdResponse ? nullptr : RawFind(holder.children, kIdProp);
  return prop ? prop->children.raw() : nullptr;
}

// The "HV:errorstring" of an error element (may be null), or null.
const PropVal* ErrorString(const PropVal* errorElement) {
  return errorElement ? RawFind(errorElement->properties, kIdErrorString) : nullptr;
}

// Appends the properties of `holder` (a propstat or a response) to the row,
// or marks the row itself when it carries no "D:prop".  `take`: the
// properties are moved out of `holder`, which no one else holds.
void ApplyCode(PropVal& row, PropVal& holder, const PropVal* errorElement, HRESULT code, bool take) {
  if (PropVal* prop = holder.id == kIdResponse ? nullptr : RawFind(holder.children, kIdProp)) {
    if (!prop->children) return;
    take = take && holder.children.use_count() == 1 && prop->children.use_count() == 1;
    for (PropVal& property : *prop->children.raw()) {
      PropVal& added = take ? row.AddChild(std::move(property)) : row.AddChild(property);
      if (code != 0) {
        SetError(added, code);
        if (const PropVal* text = ErrorString(errorElement)) added.AddProperty(*text);
      }
    }
    return;
  }
  SetError(row, code);
  if (code == 0) return;
  if (const PropVal* text = ErrorString(errorElement)) row.AddProperty(*text);
}

}  // namespace

size_t CheckMultiStatusResponse(const PropVal& response) {
  if (response.id != kIdResponse || response.GetChildCount() == 0) throw kHrBadResponse;
  size_t size = 0;
  for (const PropVal& child : *response.children.raw()) {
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

PropVal MultiStatusRow(PropVal& response, size_t size, bool mine, TextBlock* place) {
  PropVal row(kIdRow, response.type);
  if (size > 0) row.children = place ? PropListRef::MakeIn(place, size) : PropListRef::Make(size);
  for (PropVal& child : *response.children.raw()) {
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

void ConvertMultiStatusResponse(PropVal& response, TextBlock* place) {
  const size_t size = CheckMultiStatusResponse(response);
  response = MultiStatusRow(response, size, response.children.use_count() == 1, place);
}

void ConvertMultiStatus(std::shared_ptr<PropVal>& tree) {
  TraceA("ConvertMultiStatus");
  if (!tree || tree->GetChildCount() == 0) return;
  // First every response is checked (a malformed one leaves the caller's
  // tree as it was) and each row's size counted, so that its list is made
  // once at its size.
  // A small reply's sizes stay on the stack.
  const size_t responses = tree->GetChildCount();
  size_t fewSizes[16];
  std::vector<size_t> manySizes;
  size_t* sizes = fewSizes;
  if (responses > std::size(fewSizes)) {
    manySizes.resize(responses);
    sizes = manySizes.data();
  }
  size_t index = 0;
  for (const PropVal& response : *tree->children.raw()) sizes[index++] = CheckMultiStatusResponse(response);
  // A tree that no one else holds is converted where it stands: each
  // response becomes its row in its own slot (its records moved, the rest
  // let go of at once), so a large listing is never held twice and a small
  // reply makes no second root.
  if (tree.use_count() == 1 && tree->children.use_count() == 1) {
    index = 0;
    for (PropVal& response : *tree->children.raw()) {
      const bool mine = response.children.use_count() == 1;
      response = MultiStatusRow(response, sizes[index++], mine);
    }
    KeepRowsOnly(*tree);
    return;
  }
  auto root = std::make_shared<PropVal>(tree->id, tree->type);
  root->children = PropListRef::Make(responses);
  index = 0;
  for (PropVal& response : *tree->children.raw())
    root->children.raw()->push_back(MultiStatusRow(response, sizes[index++], false));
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
