/*
 * Asks the server which rights someone holds on an object and keeps the answer as a fixed set of
 * single rights. The creators that take a URL choose a verb and headers and pass them to Ask,
 * which sends the request, turns the privileges of the reply into a bit mask and hands that to the
 * creator that takes a mask. Callers that already hold a mask, such as a listing's rows, use that
 * last creator directly and cause no request. The rights kind passed along decides how privileges
 * map to bits and which code table spells the rights string.
 */
#include "rights/effective_rights.h"

#include "entries/lock.h"
#include "entries/part_factories.h"

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "protocol/hv_session.h"
#include "wire/multistatus.h"
#include "protocol/object_base.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"
#include "rights/rights_base.h"
#include "security/sid_strings.h"
#include "wire/privileges.h"

namespace repoclient {

namespace {

namespace wf = wireformat;
using namespace wireformat::rights;

constexpr ULONG kIdPropFind = 210014, kIdCurrentPrivileges = 210039, kIdUserPrivileges = 210056;
constexpr ULONG kHeaderDepth = 200051, kHeaderFollowShortcut = 200077, kHeaderTrustee = 200065;

struct Code {
  uint32_t right;
  const wchar_t* code;
};

// The codes of each kind in their fixed order.
constexpr Code kEntryCodes[] = {
    {kBrowse, L"Brs"},       {kRead, L"Rea"},        {kWriteContent, L"MCn"},     {kAddPage, L"ADa"},
    {kDelete, L"Del"},       {kRename, L"Ren"},      {kRemovePage, L"DPg"},       {kSeeAnnotations, L"SAn"},
    {kAnnotate, L"Ann"},     {kSeeThroughRedactions, L"Red"}, {kWriteProperties, L"WMe"},
    {kCreateDocument, L"CrD"}, {kCreateFolder, L"CrF"}, {kReadAcl, L"RAc"},      {kWriteAcl, L"WAc"},
    {kWriteOwner, L"COw"},   {kSetReviewDate, L"SRD"}, {kFreeze, L"Frz"},         {kSetEventDate, L"EvT"},
    {kClose, L"Cls"},
};
constexpr Code kVolumeCodes[] = {{kDelete, L"Del"}, {kReadAcl, L"RAc"}, {kWriteAcl, L"WAc"}, {kWriteOwner, L"WOw"},
                                 {1, L"VRd"},       {2, L"VWr"},        {4, L"VAp"},         {8, L"VCD"}};
constexpr Code kFieldCodes[] = {{kDelete, L"Del"}, {kReadAcl, L"RAc"}, {kWriteAcl, L"WAc"}, {kWriteOwner, L"WOw"},
                                {1, L"FRd"},       {2, L"FWr"},        {4, L"FWO"},         {8, L"FMd"}};
constexpr Code kTemplateCodes[] = {{kDelete, L"Del"}, {kReadAcl, L"RAc"}, {kWriteAcl, L"WAc"},
                                   {kWriteOwner, L"WOw"}, {1, L"TRd"},   {2, L"TMd"}};

// Each code takes three characters whether the right is held or not, so a position in the string
// keeps its meaning. With the volume table and a mask of 3, the last four codes read
// "VRdVWr------".
template <size_t N>
std::wstring Codes(const Code (&codes)[N], uint32_t mask) {
  std::wstring out;
  // The comparison with the whole value matters for a right made of several bits: it shows only
  // when all of them are held.
  for (const Code& c : codes) out += (mask & c.right) == c.right ? c.code : L"---";
  return out;
}

PropVal Header(ULONG id, const wchar_t* text) {
  PropVal h(id, kKindText);
  h.SetString(text);
  return h;
}

}  // namespace

CComPtr<IDispatch> CHVEffectiveRights::CreateForDispatch(int kind, uint32_t mask) {
  TraceA("CHVEffectiveRights::CreateForDispatch");
  CComObject<CHVEffectiveRights>* object = nullptr;
  ThrowIfFailed(CComObject<CHVEffectiveRights>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  object->kind_ = kind;
  // Bits that do not belong to the kind are dropped here, so they can show up neither in HasRight
  // nor in the rights string.
  const uint32_t held = mask & wf::AllRightsOf(kind);
  // The bit is unsigned, so after the 32nd round the shift leaves zero and ends the loop. A mask
  // of 5 would store 1 and 4.
  for (uint32_t bit = 1; bit != 0; bit <<= 1)
    if (held & bit) object->rights_.insert(bit);
  return dispatch;
}

CComPtr<IDispatch> CHVEffectiveRights::CreateForDispatch(IHVObjectImpl& object, const HttpUrlHvso& url,
                                                         const std::wstring& trustee, int kind) {
  TraceA("CHVEffectiveRights::CreateForDispatch");
  PropVal follow(kHeaderFollowShortcut, kKindBool);
  follow.SetBool(VARIANT_FALSE);
  PropVal::List headers{follow};
  RequestContext context;
  const wchar_t* verb = L"PROPFIND";
  // No trustee means the session's own rights, read as a property with a request body. A named
  // trustee needs the other verb, which carries the name in a header and sends no body.
  if (trustee.empty()) {
    headers.push_back(Header(kHeaderDepth, L"0"));
    PropVal body(kIdPropFind, kKindElement);
    PropVal prop(kIdProp, kKindElement);
    prop.AddChild(PropVal(kIdCurrentPrivileges, kKindElement));
    body.AddChild(std::move(prop));
    context.tree = std::make_shared<PropVal>(std::move(body));
  } else {
    // An account name that resolves is sent as its SID; any other text, a repository trustee's
    // name among them, goes as it came.
    std::wstring named = AccountNameToSidString(trustee.c_str());
    if (named.empty()) named = trustee;
    // The trustee's text becomes a header of its own: a line break in it
    // would end that header and begin another of the caller's making.
    if (!IsHeaderSafeText(named.c_str())) throw static_cast<HRESULT>(E_INVALIDARG);
    headers.push_back(Header(kHeaderTrustee, named.c_str()));
    verb = L"XCALCACCESS";
  }
  return Ask(object, verb, url, headers, context, kind);
}

CComPtr<IDispatch> CHVEffectiveRights::CreateForDispatch(IHVObjectImpl& object, const HttpUrlHvso& url,
                                                         IDispatch* trustee, int kind) {
  TraceA("CHVEffectiveRights::CreateForDispatch");
  CComBSTR name;
  ThrowIfFailed(TrusteeNameOf(trustee, name));
  const std::wstring named = name.m_str ? std::wstring(name.m_str, name.Length()) : std::wstring();
  // The name comes from an object but ends up in a header all the same, so it passes the same
  // check as a trustee given as text.
  if (!IsHeaderSafeText(named.c_str())) throw static_cast<HRESULT>(E_INVALIDARG);
  PropVal::List headers{Header(kHeaderTrustee, named.c_str())};
  RequestContext context;
  return Ask(object, L"XCALCACCESS", url, headers, context, kind);
}

CComPtr<IDispatch> CHVEffectiveRights::ForDisplay(IHVObjectImpl& object, const HttpUrlHvso& url, IDispatch* trustee,
                                                  int kind) {
  if (trustee == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
  // A repository trustee is sent by its name as it stands. A Windows account goes through the text
  // form instead, because only that one turns the name into a SID.
  if (CComQIPtr<IHVTrustee>(trustee)) return CreateForDispatch(object, url, trustee, kind);
  CComQIPtr<IHVDomainAccount> account(trustee);
  if (!account) throw static_cast<HRESULT>(E_INVALIDARG);
  CComBSTR name;
  ThrowIfFailed(account->get_Name(&name));
  return CreateForDispatch(object, url, name.m_str ? std::wstring(name.m_str, name.Length()) : std::wstring(), kind);
}

CComPtr<IDispatch> CHVEffectiveRights::Ask(IHVObjectImpl& object, const wchar_t* verb, const HttpUrlHvso& url,
                                           PropVal::List& headers, RequestContext& context, int kind) {
  object.GetSession(false)->SendRequest(verb, url, headers, context, 0);
  if (!context.tree) throw kHrBadResponse;
  CheckMultiStatusReply(*context.tree);
  const PropVal& reply = *context.tree;
  // One object was asked about, so a reply with no response or with several is refused rather than
  // read in part.
  if (reply.id != kIdMultiStatus || reply.GetChildCount() != 1) throw kHrBadResponse;
  const PropVal& response = (*reply.children)[0];
  uint32_t mask = 0;
  bool properties = false;
  if (response.children) {
    for (const PropVal& p : *response.children) {
      if (p.id == kIdHref) continue;
      properties = true;
      if (p.id != kIdCurrentPrivileges && p.id != kIdUserPrivileges) continue;
      // An error put in place of the privileges is thrown; skipping it would look like a trustee
      // without rights.
      if (p.value.vt == VT_ERROR) throw static_cast<HRESULT>(GetRecordErrorCode(p));
      if (!p.children) continue;
      for (const PropVal& privilege : *p.children) {
        if (!privilege.children) continue;
        // Several privileges, and both privilege properties if both come, add up in one mask.
        for (const PropVal& element : *privilege.children) mask |= wf::PrivilegeToRights(element.id, kind);
      }
    }
  }
  // Null and an empty set differ: a response with nothing but its href gives no object, while one
  // with some property but no privileges gives an object that holds no rights.
  if (!properties) return nullptr;
  return CreateForDispatch(kind, mask);
}

std::wstring CHVEffectiveRights::RightsStringOf(int kind, uint32_t mask) {
  switch (kind) {
    case wf::kEntryRights: return Codes(kEntryCodes, mask);
    case wf::kVolumeRights: return Codes(kVolumeCodes, mask);
    case wf::kFieldRights: return Codes(kFieldCodes, mask);
    case wf::kTemplateRights: return Codes(kTemplateCodes, mask);
    default: return {};
  }
}

HRESULT CHVEffectiveRights::get_HasRight(LONG Right, VARIANT_BOOL* pVal) {
  TraceA("CHVEffectiveRights::get_HasRight");
  // The set holds single bits, so Right has to be one bit. A value of 3 is not found even when 1
  // and 2 are both held.
  if (pVal == nullptr) return E_POINTER;
  *pVal = rights_.count(static_cast<uint32_t>(Right)) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CHVEffectiveRights::get_RightsString(BSTR* pVal) {
  TraceA("CHVEffectiveRights::get_RightsString");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // An object whose kind was not set to one of the four has no code table to spell its rights
  // with.
  if (kind_ < wf::kEntryRights || kind_ > wf::kTemplateRights) return E_FAIL;
  uint32_t mask = 0;
  for (uint32_t r : rights_) mask |= r;
  *pVal = SysAllocString(RightsStringOf(kind_, mask).c_str());
  return *pVal != nullptr ? S_OK : E_OUTOFMEMORY;
}

OBJECT_ENTRY_AUTO(CLSID_HVEffectiveRights, CHVEffectiveRights)

namespace {

// The entries' effective rights, installed while this code is loaded.
void InstallRightsFactories() {
  // The address is taken from the entry when the rights are asked for, not when the factory is
  // installed.
  PartFactories().effectiveRights = [](IHVHasEntryLock& entry, const std::wstring& trustee) {
    return CHVEffectiveRights::CreateForDispatch(entry, entry.GetObjectUrl(), trustee, wf::kEntryRights);
  };
  PartFactories().displayRights = [](IHVHasEntryLock& entry, IDispatch* trustee) {
    return CHVEffectiveRights::ForDisplay(entry, entry.GetObjectUrl(), trustee, wf::kEntryRights);
  };
}

const bool installed = (InstallRightsFactories(), true);

}  // namespace

}  // namespace repoclient
