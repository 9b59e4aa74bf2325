/*
 * Implements the COM object for a repository user on top of IHVTrusteeImpl, adding logon dates,
 * flag bits, password changes and access to the recycle bin and user areas. Server records pass
 * through ReadProperty, which fills the cached members. Setters record pending changes that
 * SendPropertiesToServer sends later. put_AccountPassword also sets passwordPending_, which makes
 * that step compare the user's SID with the connection's; on a match the password goes out in a
 * request of its own before the remaining properties.
 */
#include "trustees/user.h"

#include <cstring>

#include "content/variant_property.h"
#include "wire/base64.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"
#include "rights/flag_property.h"
#include "server/database.h"
#include "trustees/user_area.h"

namespace repoclient {

using namespace trustee_ids;

namespace {

constexpr ULONG kTempPassword = 100281, kLastLogon = 100334, kLastLogout = 100460, kPasswordChanged = 100335,
                kDisabled = 100176, kBadLogons = 100328, kOldPassword = 100337, kPassword = 100037;
constexpr HRESULT kHrNoMemory = static_cast<HRESULT>(0x80040400u);

// Member bodies report failure by throwing an HRESULT, so they run inside GuardComMethod rather
// than letting an exception cross the COM boundary.
template <class Body>
HRESULT UserMember(const char* name, Body&& body) {
  TraceA("CHVUser::%s", name);
  return GuardComMethod(IID_IHVUser, std::forward<Body>(body));
}

// The Base64 text of a password's UTF-16LE code units (empty for none).
bool EncodePassword(BSTR password, std::wstring& out) {
  out.clear();
  // SysStringLen gives 0 for a null BSTR, so null and empty passwords both succeed with empty
  // text.
  const UINT length = SysStringLen(password);
  if (length == 0) return true;
  std::vector<uint8_t> bytes;
  bytes.reserve(length * 2u);
  for (UINT i = 0; i < length; ++i) {
    const uint32_t c = static_cast<uint32_t>(password[i]);
    // Low byte first: "A" (0x0041) becomes the bytes 41 00, whose Base64 text is "QQA=".
    auto unit = [&](uint32_t u) {
      bytes.push_back(static_cast<uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<uint8_t>(u >> 8));
    };
    // Reached only where a character is wider than 16 bits; it is split into a surrogate pair. For
    // U+1F600 the remainder 0xF600 gives 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  wchar_t* text = nullptr;
  const int written = Base64EncodeWide(bytes.data(), bytes.size(), &text);
  std::fill(bytes.begin(), bytes.end(), 0);
  if (written < 0 || text == nullptr) return false;
  out = text;
  // The length comes from out, so the copy must be made before the encoder's buffer is cleared and
  // freed.
  std::memset(text, 0, out.size() * sizeof(wchar_t));
  free(text);
  return true;
}

// Overwrites a password value before it is let go.
void Wipe(PropVal& value) {
  if (value.value.vt == VT_BSTR && value.value.bstrVal != nullptr)
    std::memset(value.value.bstrVal, 0, SysStringLen(value.value.bstrVal) * sizeof(OLECHAR));
}

}  // namespace

CHVUser::CHVUser() { TraceA("CHVUser::CHVUser"); }
CHVUser::~CHVUser() {
  TraceA("CHVUser::~CHVUser");
  // Passwords never sent are not left behind in freed memory.
  for (ULONG id : {kOldPassword, kPassword}) {
    PendingChange change;
    if (GetPendingChange(id, change)) {
      Wipe(change.value);
    }
  }
}

CComPtr<IDispatch> CHVUser::GetSelfDispatch() { return SelfDispatch(static_cast<IHVUser*>(this)); }

CComPtr<IDispatch> CHVUser::CreateForDispatch(IHVObjectImpl& source, const std::wstring& name) {
  TraceA("CHVUser::CreateForDispatch");
  return MakeTrustee<CHVUser>(source, name, 0, nullptr);
}

CComPtr<IDispatch> CHVUser::CreateForDispatch(IHVObjectImpl& source, LONG id) {
  TraceA("CHVUser::CreateForDispatch");
  return MakeTrustee<CHVUser>(source, {}, id, nullptr);
}

CComPtr<IDispatch> CHVUser::CreateForDispatch(IHVObjectImpl& source, const PropVal& row) {
  TraceA("CHVUser::CreateForDispatch");
  return MakeTrustee<CHVUser>(source, {}, 0, &row);
}

bool CHVUser::ReadProperty(const PropVal& record) {
  // The base class gets each record first; only ids it does not claim reach the switch, and false
  // reports an id that neither knows.
  if (IHVTrusteeImpl::ReadProperty(record)) return true;
  switch (record.id) {
    case kLastLogon:
      lastLogin_ = record.value.vt == VT_DATE ? CComVariant(record.value) : CComVariant();
      return true;
    case kLastLogout:
      lastLogout_ = record.value.vt == VT_DATE ? CComVariant(record.value) : CComVariant();
      return true;
    case kPasswordChanged:
      // A DATE has no empty state as the variants above do, so anything but a date becomes 0.
      passwordChanged_ = record.value.vt == VT_DATE ? record.value.date : 0;
      return true;
    case kTempPassword: {
      CComVariant n;
      if (FAILED(VariantChangeType(&n, &record.value, 0, VT_I4))) throw kHrBadResponse;
      tempPassword_ = n.lVal;
      return true;
    }
    // Known ids without a cached member here: they are accepted and their values dropped.
    case kDisabled:
    case kBadLogons: return true;
    default: return false;
  }
}

HRESULT CHVUser::Bit(VARIANT_BOOL* result, ULONG mask) {
  TraceA("CHVUser::get_flag");
  return GetFlagProperty(result, *this, kFlags, mask, Flags());
}

HRESULT CHVUser::SetBit(ULONG mask, VARIANT_BOOL value) {
  TraceA("CHVUser::put_flag");
  return SetFlagProperty(&Flags(), kFlags, mask, value);
}

HRESULT CHVUser::get_TemporaryPassword(LONG* pVal) {
  TraceA("CHVUser::get_TemporaryPassword");
  return GetLongProperty(pVal, kTempPassword, tempPassword_);
}

HRESULT CHVUser::put_TemporaryPassword(LONG newVal) {
  return UserMember("put_TemporaryPassword", [&]() -> HRESULT {
    PropVal value(kTempPassword, kKindI4);
    value.value.vt = VT_I4;
    value.value.lVal = newVal;
    // The change is recorded before the cached number is set, so a refused change leaves the old
    // value in the cache.
    HRESULT hr = RecordPropValChange(kTempPassword, value);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    tempPassword_ = newVal;
    return S_OK;
  });
}

HRESULT CHVUser::get_LastLogin(VARIANT* pVal) {
  TraceA("CHVUser::get_LastLogin");
  return GetVariantProperty(lastLogin_, pVal, *this, kLastLogon);
}

HRESULT CHVUser::get_LastLogout(VARIANT* pVal) {
  TraceA("CHVUser::get_LastLogout");
  return GetVariantProperty(lastLogout_, pVal, *this, kLastLogout);
}

HRESULT CHVUser::get_PasswordChanged(DATE* pVal) {
  TraceA("CHVUser::get_PasswordChanged");
  return GetDateProperty(pVal, kPasswordChanged, passwordChanged_);
}

HRESULT CHVUser::put_AccountPassword(BSTR OldPassword, BSTR newVal) {
  return UserMember("put_AccountPassword", [&]() -> HRESULT {
    std::wstring oldText, newText;
    // Both texts are encoded before either is recorded, so a failure here leaves earlier pending
    // values as they were. An empty old password is still recorded, as empty text.
    if (!EncodePassword(OldPassword, oldText) || !EncodePassword(newVal, newText)) throw kHrNoMemory;
    // Each call replaces the values a former one left pending.
    for (auto [id, text] : {std::pair<ULONG, std::wstring*>{kOldPassword, &oldText}, {kPassword, &newText}}) {
      PendingChange before;
      if (GetPendingChange(id, before)) Wipe(before.value);
      PropVal value(id, kKindText);
      value.SetString(text->c_str());
      HRESULT hr = RecordPropValChange(id, value);
      // The clearing comes before the test of hr, since a throw would skip it.
      Wipe(value);
      std::fill(text->begin(), text->end(), L'\0');
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    }
    passwordPending_ = true;
    return S_OK;
  });
}

// Tells whether this user is the account the connection is logged on with, by comparing SIDs
// without regard to case. It may have to load the user's SID; a missing database or connection
// throws instead of answering false.
bool CHVUser::IsConnectionAccount() {
  CComPtr<IHVDatabase> database = GetDatabase();
  if (!database) throw static_cast<HRESULT>(E_FAIL);
  CComPtr<IDispatch> current;
  HRESULT hr = database->get_CurrentConnection(&current);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  CComQIPtr<IHVConnection> connection(current);
  if (!connection) throw static_cast<HRESULT>(E_FAIL);
  CComBSTR connectionSid;
  hr = connection->get_SID(&connectionSid);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  // The user's SID is read for the test when it is not known yet: without
  // it the connection's own account would send its password on the
  // administrator's road, which the server refuses to a plain account.
  if (Exists() && CachedSid().Length() == 0) {
    try {
      EnsurePropertyLoaded(kSid);
    } catch (HRESULT code) {
      // A server that gives no SID leaves the administrator's road.
      if (code != kHrUnsupportedProperty) throw;
    }
  }
  std::wstring a(connectionSid.m_str ? connectionSid.m_str : L"", connectionSid.Length());
  std::wstring b(CachedSid().m_str ? CachedSid().m_str : L"", CachedSid().Length());
  if (!a.empty()) CharLowerBuffW(a.data(), static_cast<DWORD>(a.size()));
  if (!b.empty()) CharLowerBuffW(b.data(), static_cast<DWORD>(b.size()));
  CComBSTR x(static_cast<int>(a.size()), a.data()), y(static_cast<int>(b.size()), b.data());
  // Without the emptiness test two unknown SIDs would compare equal, and the user would pass for
  // the connection's account.
  return !b.empty() && VarBstrCmp(x, y, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}

// Moves the password pair out of children into a separate request. children must not be null and
// is changed in place; if it holds no old password, it is left as it is for the ordinary update.
void CHVUser::ChangeOwnPassword(ListPtr& children) {
  auto oldValue = FindPropVal(*children, kOldPassword);
  if (oldValue == children->end()) return;
  auto body = std::make_shared<PropVal>(kTrustee, kKindElement);
  body->AddChild(*oldValue);
  auto newValue = FindPropVal(*children, kPassword);
  if (newValue != children->end()) body->AddChild(*newValue);
  // The body has both values by now. The pair is removed so that the ordinary update does not send
  // it again, and each id is looked up afresh because erase can invalidate iterators.
  for (ULONG id : {kOldPassword, kPassword}) {
    auto it = FindPropVal(*children, id);
    if (it != children->end()) children->erase(it);
  }
  RequestContext context;
  context.tree = body;
  GetSession(false)->Send(L"POST", L"/+HV/changepasswd", context);
  // context.tree carries the request out and the reply back; if it still points to body, there is
  // no reply to check.
  if (context.tree && context.tree != body) CheckMultiStatusReply(*context.tree);
  // Reached only when nothing threw, so a failed request leaves the flag set.
  passwordPending_ = false;
}

void CHVUser::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                     std::shared_ptr<PropVal>& reply) {
  ListPtr children;
  // A copy, because ChangeOwnPassword erases from the list and the caller's must keep its items.
  if (second) children = std::make_shared<PropVal::List>(*second);
  // The SID comparison comes last because it is the costly test. The password goes first, so a
  // refusal throws before the other properties are sent.
  if (passwordPending_ && children && IsConnectionAccount()) ChangeOwnPassword(children);
  IHVTrusteeImpl::SendPropertiesToServer(first, children, headers, reply);
  if (children)
    for (PropVal& value : *children)
      if (value.id == kOldPassword || value.id == kPassword) Wipe(value);
}

HRESULT CHVUser::GetRecycleBin(IDispatch** pVal) {
  TraceA("CHVUser::GetRecycleBin");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVUser, [&]() -> HRESULT {
    if (!Exists()) throw kHrNotIdentified;
    if (g_recycleBinHooks.bin == nullptr) return E_NOTIMPL;
    CComBSTR sid;
    HRESULT hr = get_SID(&sid);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    *pVal = g_recycleBinHooks.bin(*this, sid).Detach();
    return S_OK;
  });
}

namespace {
// The frame of the user-area members: the user must exist; its SID is
// the owner of what `make` makes.
template <class Make>
HRESULT UserAreaMember(CHVUser& user, const char* name, IDispatch** pVal, Make&& make) {
  TraceA("CHVUser::%s", name);
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVUser, [&]() -> HRESULT {
    if (!user.Exists()) throw kHrNotIdentified;
    // CachedSid is read right after this, so the SID must be loaded first.
    user.EnsurePropertyLoaded(kSid);
    *pVal = make(BstrText(user.CachedSid())).Detach();
    return S_OK;
  });
}
}  // namespace

HRESULT CHVUser::GetUserAreas(IDispatch** pVal) {
  return UserAreaMember(*this, "GetUserAreas", pVal,
                        [&](const std::wstring& sid) { return CHVUserAreaCollection::Create(*this, sid); });
}

HRESULT CHVUser::GetUserAreaByName(BSTR Name, IDispatch** pVal) {
  return UserAreaMember(*this, "GetUserAreaByName", pVal, [&](const std::wstring& sid) {
    // An area of no name is none of the user's.
    if (SysStringLen(Name) == 0) throw kHrNotIdentified;
    return CHVUserArea::CreateForDispatch(0, *this, sid, BstrText(Name));
  });
}

HRESULT CHVUser::GetUserAreaByID(LONG ID, IDispatch** pVal) {
  return UserAreaMember(*this, "GetUserAreaByID", pVal, [&](const std::wstring& sid) {
    // CreateForDispatch takes 0 to mean that no id is given, and GetObjectUrl uses only ids above
    // 0, so values such as 0 or -3 are turned away here.
    if (ID <= 0) throw kHrNotIdentified;
    return CHVUserArea::CreateForDispatch(ID, *this, sid, {});
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVUser, CHVUser)

}  // namespace repoclient
