// Small pieces the classes of this room share: the reply element of a
// read, boolean headers, the lookup of a row's values, the "PUT" of an
// object's element, and creation with automatic renaming.
//
// Thread safety: reentrant.  Failures are thrown HRESULTs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "wire/com_errors.h"
#include "protocol/object_base.h"
#include "wire/prop_val.h"
#include "atlcom.h"
#include "metadata/wire_ids.h"

namespace repoclient {

// The most names an automatic rename tries before it gives up with the
// server's "Object already exists." code: a server that answers that code
// to every name would otherwise be asked for ever.
inline constexpr int kMaxRenameAttempts = 1000;

// A header record with a Boolean value (written "T" or "F").
PropVal BoolHeader(ULONG id, bool value);

// The object's element of a read reply: a multistatus reply's first
// resource as an element of id `elementId`, any other tree as it came.
// The multistatus statuses are checked first.
void NormaliseReadReply(RequestContext& context, ULONG elementId);

// The value of `id` among the row's child elements, else among its
// attributes; null when absent.
const PropVal* FindRowValue(const PropVal& row, ULONG id);
// The same among the attributes only.
const PropVal* FindRowProperty(const PropVal& row, ULONG id);
// The integer of a row value (0 for none or a value that is no integer).
LONG RowInteger(const PropVal* value);
// The text of a row value (empty for none or a value that is no text).
std::wstring RowText(const PropVal* value);

// Sends the creation of an object named `name` through `attempt` (which
// receives the name to try and sends it); while the server answers that
// the name exists and `autoRename` is set, the name numbered 2, 3, ... is
// tried, at most kMaxRenameAttempts names in all.  A numbered name equal
// to the one just tried fails with 0x80040300.
template <class Attempt>
void CreateWithAutoRename(const std::wstring& name, bool autoRename, Attempt&& attempt);

// Sends the changes of `object` in one "PUT" to its address: an element
// `elementId` with `first` as its attributes and `second` as its children;
// the reply's statuses are checked and its tree left in `tree`.  Nothing is
// sent (false) when there are no changes.
bool PutElement(IHVObjectImpl& object, ULONG elementId, const IHVObjectImpl::ListPtr& first,
                const IHVObjectImpl::ListPtr& second, PropVal::List& headers, std::shared_ptr<PropVal>& tree);

// The same for an object the server numbers (a template or a field): the
// id header of the reply becomes `id` (one that is no integer is a bad
// response), and `reply` is the reply's tree when it is the object's own
// element, else null; when nothing is sent, both stay as they are.
void PutNumberedElement(IHVObjectImpl& object, ULONG elementId, const IHVObjectImpl::ListPtr& first,
                        const IHVObjectImpl::ListPtr& second, PropVal::List& headers, LONG& id,
                        std::shared_ptr<PropVal>& reply);

// Sends the deletion of `object` ("DELETE" to its address) and checks the
// reply's statuses.
void DeleteAtAddress(IHVObjectImpl& object);

// The creation of a template or field `object` named `name` on the
// connection `database`: a name of 1 to kMaxNameLength characters (else
// `badName`) is recorded in `nameField`, `prepare` records the class's
// own changes, the object takes the connection and is sent through
// CreateWithAutoRename, every attempt with "Overwrite: F" and a renamed one
// under its new name.  An object with an identity already fails with
// kHrExistsAlready.
template <class Object, class Prepare>
void CreateNamedObject(Object& object, CComBSTR& nameField, BSTR name, HRESULT badName, IDispatch* database,
                       bool autoRename, Prepare&& prepare);

// The text of a reply value into `field` (emptied for a value that is no
// text).
void AssignText(CComBSTR& field, const VARIANT& value);

// ACLDisplayRights of a template or field (rights `kind` 3 or 2) at the
// object's URL for a trustee object: E_POINTER, 0x80040304 for an object
// that is not addressable, E_INVALIDARG for an object that is neither a
// repository trustee nor a Windows account.
HRESULT DisplayRightsMember(IHVObjectImpl& object, REFIID iid, int kind, IDispatch* trustee, IDispatch** pVal);

// The rights members of a template or field (rights `kind` 3 or 2) at the
// object's URL: E_POINTER, 0x80040304 for an object that is not
// addressable.  The caller's rights come from the access mask a listing
// brought (`mask`, when given) without a request; a named trustee's (a
// null name counts as empty) from the server.
HRESULT EffectiveRightsMember(IHVObjectImpl& object, REFIID iid, int kind, std::optional<ULONG> mask,
                              IDispatch** pVal);
HRESULT DisplayRightsByNameMember(IHVObjectImpl& object, REFIID iid, int kind, BSTR name, IDispatch** pVal);

// The id and name of a reply row (its child elements, then its
// attributes; attributes only when `attributesOnly`); a row with neither
// is a bad response (0x8004030D).
struct RowIdentity {
  LONG id = 0;
  CComBSTR name;
};
RowIdentity IdentityOfRow(const PropVal& row, bool attributesOnly);

// A new object of class T on the creator's connection with `name` and
// `id`, read at once: from the server (no row), or from `row` read as the
// object's own element `elementId`.  Returns its IDispatch; failures are
// thrown.
template <class T>
CComPtr<IDispatch> MakeNamedObject(IHVObjectImpl& creator, BSTR name, LONG id, const PropVal* row, ULONG elementId);

std::wstring NumberedName(const std::wstring& name, LONG n);
bool SameName(const std::wstring& a, const std::wstring& b);

template <class Attempt>
void CreateWithAutoRename(const std::wstring& name, bool autoRename, Attempt&& attempt) {
  constexpr HRESULT kExists = static_cast<HRESULT>(0xC004232Au);
  std::wstring current = name;
  for (LONG n = 2;; ++n) {
    HRESULT hr = attempt(current);
    if (SUCCEEDED(hr)) return;
    if (!autoRename || hr != kExists || n > kMaxRenameAttempts) ThrowWithCurrentDescription(hr);
    std::wstring next = NumberedName(name, n);
    if (SameName(next, current)) throw static_cast<HRESULT>(0x80040300u);
    current = next;
  }
}

template <class Object, class Prepare>
void CreateNamedObject(Object& object, CComBSTR& nameField, BSTR name, HRESULT badName, IDispatch* database,
                       bool autoRename, Prepare&& prepare) {
  if (object.HasIdentity()) throw metadata_ids::kHrExistsAlready;
  UINT length = SysStringLen(name);
  if (length < 1 || length > metadata_ids::kMaxNameLength) throw badName;
  std::wstring base(name, length);
  auto recordName = [&](const std::wstring& text) {
    CComBSTR copy(text);
    ThrowIfFailed(object.SetBstrProperty(&nameField.m_str, copy, metadata_ids::kName, true));
  };
  recordName(base);
  prepare();
  ThrowIfFailed(object.put_Connection(database));
  bool overwriteSet = false;
  CreateWithAutoRename(base, autoRename, [&](const std::wstring& current) -> HRESULT {
    if (current != object.CachedName()) recordName(current);
    // A failed attempt keeps its pending header for the next one.
    if (!overwriteSet) object.AddPendingHeader(BoolHeader(metadata_ids::kHeaderOverwrite, false));
    overwriteSet = true;
    return object.IHVObjectImpl::Update();
  });
}

template <class T>
CComPtr<IDispatch> MakeNamedObject(IHVObjectImpl& creator, BSTR name, LONG id, const PropVal* row, ULONG elementId) {
  CComObject<T>* object = nullptr;
  ThrowIfFailed(CComObject<T>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  object->InheritConnection(creator);
  object->SetNameAndId(name, id);
  HRESULT hr = S_OK;
  if (row == nullptr) {
    hr = object->Read(0);
  } else {
    PropVal element(elementId, 1);
    element.children = row->children;
    element.properties = row->properties;
    hr = object->Read(element);
  }
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

}  // namespace repoclient
