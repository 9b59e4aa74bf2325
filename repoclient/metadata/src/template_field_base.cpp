/*
 * Holds the state and the readable members shared by field objects: name, id, type, size, flags,
 * pattern, default and list. A getter typically makes sure its property is loaded and then answers
 * from the cached member; an object without an identity answers from the cache alone. Loaded
 * records arrive one at a time in ReadProperty, and AfterRead completes the default once the type
 * is known. ValidateRegex works purely on cached values.
 */
#include "metadata/template_field_base.h"

#include <boost/regex.hpp>
#include <cwctype>

#include "metadata/field_text.h"
#include "metadata/metadata_support.h"
#include "wire/com_errors.h"
#include "wire/text_codec.h"
#include "wire/trace.h"
#include "protocol/enum_var.h"

namespace repoclient {

using namespace metadata_ids;

namespace {

// Four-byte integers are taken as they are; other variants, such as text, are converted with the
// invariant locale so the result does not depend on the user's settings. An unsigned value above
// 2147483647 turns negative, but keeps its bits when ReadProperty casts it back for flags_.
LONG IntegerOf(const VARIANT& value) {
  if (value.vt == VT_I4 || value.vt == VT_INT) return value.lVal;
  if (value.vt == VT_UI4 || value.vt == VT_UINT) return static_cast<LONG>(value.ulVal);
  CComVariant converted;
  ThrowIfFailed(VariantChangeTypeEx(&converted, &value, LOCALE_INVARIANT, 0, VT_I4));
  return converted.lVal;
}

HRESULT CopyText(const CComBSTR& field, BSTR* result) {
  *result = field.Copy();
  // An unset field legitimately copies to null; null from a field that has text means the
  // allocation failed.
  if (field.m_str != nullptr && *result == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  return S_OK;
}

// The type of a wire letter; 0 for none of them.
LONG TypeOfLetter(const std::wstring& letter) {
  static const struct {
    const wchar_t* letter;
    LONG type;
  } kOrder[] = {{L"S", 1}, {L"D", 6}, {L"A", 7}, {L"T", 8}, {L"N", 3}, {L"B", 9}, {L"L", 2}, {L"H", 5}, {L"I", 4}};
  // Case is ignored but the whole string must match: s gives 1, while SS or an empty string gives
  // 0.
  std::wstring upper(letter);
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  for (const auto& row : kOrder)
    if (upper == row.letter) return row.type;
  return 0;
}

}  // namespace

// The pattern has to cover the entire text, so b does not match abc although it occurs in it. A
// malformed pattern makes the boost constructor throw. The expression is compiled anew on each
// call.
bool MatchesWholeText(const std::wstring& pattern, const std::wstring& text) {
  boost::wregex expression(pattern, boost::regex::perl);
  return boost::regex_match(text, expression);
}

IHVTemplateFieldImpl::IHVTemplateFieldImpl() { TraceA("IHVTemplateFieldImpl::IHVTemplateFieldImpl"); }
IHVTemplateFieldImpl::~IHVTemplateFieldImpl() { TraceA("IHVTemplateFieldImpl::~IHVTemplateFieldImpl"); }

void IHVTemplateFieldImpl::SetNameAndId(BSTR name, LONG id) {
  name_ = name;
  // id_ is set only after the name was copied, so running out of memory does not leave the new id
  // beside a missing name.
  if (name != nullptr && name_.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  id_ = id;
}

// The id wins over the name when both are known: id 40 gives /+HV/prop with id=40 as a parameter,
// whereas a field known only as Merged is addressed by a path segment. An object with neither
// throws.
HttpUrlHvso IHVTemplateFieldImpl::GetObjectUrl() {
  if (!IsIdentified()) throw kHrNotIdentified;
  HttpUrlHvso url(L"/+HV/prop");
  if (id_ > 0) {
    url.AddQueryParam(L"id", std::to_wstring(id_));
  } else {
    url.AppendSegment(CachedName());
  }
  return url;
}

// Stores one record in its member. False means the record is not known here, which lets
// CHVTemplateField::ReadProperty try its own ids.
bool IHVTemplateFieldImpl::ReadProperty(const PropVal& record) {
  const VARIANT& v = record.value;
  switch (record.id) {
    case kName: AssignText(name_, v); return true;
    case kId: id_ = IntegerOf(v); return true;
    case kCondition: AssignText(regex_, v); return true;
    case kConditionError: AssignText(regexError_, v); return true;
    case kPropType:
      if (v.vt == VT_BSTR) {
        LONG type = TypeOfLetter(std::wstring(v.bstrVal == nullptr ? L"" : v.bstrVal, SysStringLen(v.bstrVal)));
        // The type comes as a letter or as a number. An unknown letter is accepted but leaves
        // type_ as it was; a value of any other kind rejects the reply.
        if (type != 0) type_ = type;
      } else if (v.vt == VT_I4 || v.vt == VT_UI4) {
        type_ = v.lVal;
      } else {
        throw kHrBadResponse;
      }
      return true;
    case kPropFlags: flags_ = static_cast<ULONG>(IntegerOf(v)); return true;
    case kDef:
      // The default is kept raw for now, because converting it needs the type and that record may
      // follow later in the same reply. Empty text is not kept, so AfterRead has nothing to
      // convert.
      VariantClear(&receivedDefault_.value);
      if (v.vt == VT_BSTR && SysStringLen(v.bstrVal) > 0) receivedDefault_ = record;
      return true;
    case kProp: return true;
    case kList:
      list_.clear();
      if (record.children) {
        for (const PropVal& child : *record.children) {
          const PropVal* item = &child;
          size_t at = 0;
          // An entry's text sits either in a kV property of the child or in the child itself;
          // entries without text are skipped.
          if (child.FindProperty(kV, &at)) item = &(*child.properties)[at];
          if (item->value.vt != VT_BSTR) continue;
          std::wstring text(item->value.bstrVal == nullptr ? L"" : item->value.bstrVal,
                            SysStringLen(item->value.bstrVal));
          std::wstring plain;
          // Text that is not validly escaped is kept as received instead of failing the whole
          // list.
          if (!UnescapeBackslashHex(text, plain)) plain = text;
          list_.emplace_back(static_cast<int>(plain.size()), plain.data());
        }
      }
      return true;
    case kMaxLength: size_ = IntegerOf(v); return true;
    default: return false;
  }
}

// Must run after the records of a reply have been read, when type_ is settled. Converts the raw
// default by that type and then clears it, so a later read without a default does not convert it
// again. A type without a wire letter rejects the reply.
void IHVTemplateFieldImpl::AfterRead() {
  if (receivedDefault_.value.vt == VT_EMPTY) return;
  const wchar_t* letter = FieldTypeLetter(type_);
  if (letter == nullptr) throw kHrBadResponse;
  CComVariant converted;
  // The conversion gets a copy of the type to write to, so type_ itself cannot change here.
  LONG ignored = type_;
  ConvertFieldText(letter, receivedDefault_, &converted, &ignored);
  default_ = converted;
  VariantClear(&receivedDefault_.value);
}

// ---- members ----

HRESULT IHVTemplateFieldImpl::get_Name(BSTR* pVal) {
  TraceA("IHVTemplateFieldImpl::get_Name");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(kName);
    return CopyText(name_, pVal);
  });
}

HRESULT IHVTemplateFieldImpl::get_ID(LONG* pVal) {
  TraceA("IHVTemplateFieldImpl::get_ID");
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    // Unlike the other getters this one asks whenever the id is 0, since 0 stands for an id not
    // known yet.
    if (id_ == 0) EnsurePropertyLoaded(kId);
    *pVal = id_;
    return S_OK;
  });
}

HRESULT IHVTemplateFieldImpl::get_Type(Field_Type* pVal) {
  TraceA("IHVTemplateFieldImpl::get_Type");
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(kPropType);
    *pVal = static_cast<Field_Type>(type_);
    return S_OK;
  });
}

HRESULT IHVTemplateFieldImpl::get_Size(LONG* pVal) {
  TraceA("IHVTemplateFieldImpl::get_Size");
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(kMaxLength);
    *pVal = size_;
    return S_OK;
  });
}

HRESULT IHVTemplateFieldImpl::get_Default(VARIANT* pVal) {
  TraceA("IHVTemplateFieldImpl::get_Default");
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(kDef);
    // The caller must pass an initialised VARIANT, as its old content is released first. A default
    // of type VT_ERROR is returned as an empty variant.
    VariantClear(pVal);
    if (default_.vt != VT_ERROR) ThrowIfFailed(VariantCopy(pVal, &default_));
    return S_OK;
  });
}

HRESULT IHVTemplateFieldImpl::get_Regex(BSTR* pVal) {
  TraceA("IHVTemplateFieldImpl::get_Regex");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(kCondition);
    return CopyText(regex_, pVal);
  });
}

HRESULT IHVTemplateFieldImpl::get_RegexError(BSTR* pVal) {
  TraceA("IHVTemplateFieldImpl::get_RegexError");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(kConditionError);
    return CopyText(regexError_, pVal);
  });
}

HRESULT IHVTemplateFieldImpl::GetFlag(VARIANT_BOOL* result, ULONG mask) {
  if (result == nullptr) return E_POINTER;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(kPropFlags);
    *result = (flags_ & mask) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT IHVTemplateFieldImpl::get_Required(VARIANT_BOOL* pVal) {
  TraceA("IHVTemplateFieldImpl::get_Required");
  return GetFlag(pVal, kFieldRequired);
}
HRESULT IHVTemplateFieldImpl::get_MultiValued(VARIANT_BOOL* pVal) {
  TraceA("IHVTemplateFieldImpl::get_MultiValued");
  return GetFlag(pVal, kFieldMultiValued);
}
HRESULT IHVTemplateFieldImpl::get_Indexed(VARIANT_BOOL* pVal) {
  TraceA("IHVTemplateFieldImpl::get_Indexed");
  return GetFlag(pVal, kFieldIndexed);
}

HRESULT IHVTemplateFieldImpl::get_Count(LONG* pVal) {
  TraceA("IHVTemplateFieldImpl::get_Count");
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    // The type decides whether there are entries at all, so it is loaded before the list. For any
    // type but a list, leftover entries are dropped and the count is 0.
    if (IsIdentified()) EnsurePropertyLoaded(kPropType);
    if (type_ == FIELD_TYPE_LIST) {
      if (IsIdentified()) EnsurePropertyLoaded(kList);
    } else {
      list_.clear();
    }
    *pVal = static_cast<LONG>(list_.size());
    return S_OK;
  });
}

HRESULT IHVTemplateFieldImpl::get_Item(LONG Index, BSTR* pVal) {
  TraceA("IHVTemplateFieldImpl::get_Item");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(kList);
    // Valid indexes run from 1 to the size; testing for less than 1 first keeps a negative index
    // from turning into a huge size_t.
    if (Index < 1 || static_cast<size_t>(Index) > list_.size()) throw kHrIndexOutOfRange;
    return CopyText(list_[static_cast<size_t>(Index) - 1], pVal);
  });
}

HRESULT IHVTemplateFieldImpl::get__NewEnum(IUnknown** pVal) {
  TraceA("IHVTemplateFieldImpl::get__NewEnum");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    EnsurePropertyLoaded(kList);
    // The enumerator gets this object's dispatch and the number of entries at this moment.
    return HVEnumVar::NewEnum(GetSelfDispatch(), static_cast<LONG>(list_.size()), pVal);
  });
}

HRESULT IHVTemplateFieldImpl::ValidateRegex(BSTR StringToValidate, VARIANT_BOOL* Validated) {
  TraceA("IHVTemplateFieldImpl::ValidateRegex");
  if (Validated == nullptr) return E_POINTER;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    // Built with the BSTR's length, so embedded null characters stay part of the text that is
    // checked.
    std::wstring text(StringToValidate == nullptr ? L"" : StringToValidate, SysStringLen(StringToValidate));
    // The cached type and pattern as they stand: nothing is read, so a
    // field not read yet (type 0) accepts every text.
    if ((type_ != FIELD_TYPE_STRING && type_ != FIELD_TYPE_LIST) || text.empty() || regex_.Length() == 0) {
      *Validated = VARIANT_TRUE;
      return S_OK;
    }
    bool matches = MatchesWholeText(std::wstring(regex_.m_str, regex_.Length()), text);
    *Validated = matches ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

}  // namespace repoclient
