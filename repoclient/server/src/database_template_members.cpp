// The members of the repository object that hand out templates, template
// fields and their collections, and the default rights of volumes, fields
// and templates.  Each writes its trace line, answers a null result
// pointer with E_POINTER, sets the result to null, requires a connected
// repository object (0x80040304), checks its arguments and lets the
// templates room's factory (metadata_hooks.h) make the object.
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/trace.h"
#include "server/database.h"
#include "server/metadata_hooks.h"
#include "wire/http_url.h"
#include "rights/effective_rights.h"
#include "rights/field_rights.h"

namespace repoclient {

// One table for the whole module, built on the first call, so code that fills it during start-up
// gets a finished object whatever the order of initialization. The reference lets the filler write
// entries in place; a member whose entry is still null answers E_NOTIMPL.
RepositoryMetadataFactories& MetadataFactories() {
  static RepositoryMetadataFactories factories;
  return factories;
}

namespace {

// The limit is inclusive and counts UTF-16 units: a name of 63 passes, one of 64 is refused.
constexpr UINT kMaxMetadataName = 63;

// The common frame of the members whose object must exist. The make callback runs last, inside the
// guard, so its argument checks can throw an HRESULT, and a null object from it turns into
// E_NOTIMPL. RightsMember below differs in just that point: there null is a valid answer.
template <class Make>
HRESULT MetadataMember(CHVDatabase& repository, const char* trace, IDispatch** result, Make&& make) {
  TraceA("%s", trace);
  // Tested before the guard, because the next line already writes through the pointer.
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    // The connection is tested before make runs, so a call with both a bad name and no connection
    // answers kHrNotIdentified, not the name error.
    if (!repository.GetSession(true)) throw kHrNotIdentified;
    // The smart pointer owns the object until Detach hands its reference to the caller; if make
    // throws, the result stays null.
    CComPtr<IDispatch> made = make();
    if (!made) return E_NOTIMPL;
    *result = made.Detach();
    return S_OK;
  });
}

// SysStringLen gives 0 for a null BSTR, so null and empty names are refused alike. Callers run
// this before they fetch the factory, which means a bad name is reported even when no factory is
// set.
void CheckMetadataName(BSTR name) {
  UINT length = SysStringLen(name);
  if (length == 0 || length > kMaxMetadataName) throw kHrInvalidObjectName;
}

// The display rights of a trustee named by the caller: an empty name
// would ask for the current user's rights instead of the named trustee's,
// so it is refused.
void CheckTrusteeName(BSTR name) {
  // A null BSTR has length 0 too and is refused here as well.
  if (SysStringLen(name) == 0) throw static_cast<HRESULT>(E_INVALIDARG);
}

}  // namespace

HRESULT CHVDatabase::GetAllTemplates(IDispatch** pVal) {
  return MetadataMember(*this, "CHVDatabase::GetAllTemplates", pVal, [&]() -> CComPtr<IDispatch> {
    // The entry is copied and tested before the call; the nullptr branch becomes an empty CComPtr,
    // which MetadataMember reports as E_NOTIMPL. The other factory members follow the same
    // pattern.
    auto make = MetadataFactories().templates;
    return make ? make(*this, false) : nullptr;
  });
}

HRESULT CHVDatabase::GetAllTemplatesEx(VARIANT_BOOL Preload, IDispatch** pVal) {
  return MetadataMember(*this, "CHVDatabase::GetAllTemplatesEx", pVal, [&]() -> CComPtr<IDispatch> {
    auto make = MetadataFactories().templates;
    // Every nonzero value counts as true, so a caller that passes 1 instead of VARIANT_TRUE (-1)
    // still gets the preload. Passing 0 gives the same call as GetAllTemplates.
    return make ? make(*this, Preload != 0) : nullptr;
  });
}

HRESULT CHVDatabase::GetAllTemplateFields(IDispatch** pVal) {
  return MetadataMember(*this, "CHVDatabase::GetAllTemplateFields", pVal, [&]() -> CComPtr<IDispatch> {
    auto make = MetadataFactories().fields;
    // One factory makes the field collections, and its second argument picks the set: 0 here and
    // in the Ex member, 2 in GetAllUnassignedFields.
    return make ? make(*this, 0, false) : nullptr;
  });
}

HRESULT CHVDatabase::GetAllTemplateFieldsEx(VARIANT_BOOL Preload, IDispatch** pVal) {
  return MetadataMember(*this, "CHVDatabase::GetAllTemplateFieldsEx", pVal, [&]() -> CComPtr<IDispatch> {
    auto make = MetadataFactories().fields;
    return make ? make(*this, 0, Preload != 0) : nullptr;
  });
}

HRESULT CHVDatabase::GetAllUnassignedFields(IDispatch** pVal) {
  return MetadataMember(*this, "CHVDatabase::GetAllUnassignedFields", pVal, [&]() -> CComPtr<IDispatch> {
    auto make = MetadataFactories().fields;
    // The selector 2 is the sole difference from GetAllTemplateFields; there is no preloading form
    // of this member.
    return make ? make(*this, 2, false) : nullptr;
  });
}

HRESULT CHVDatabase::GetTemplateByName(BSTR Name, IDispatch** pVal) {
  return MetadataMember(*this, "CHVDatabase::GetTemplateByName", pVal, [&]() -> CComPtr<IDispatch> {
    CheckMetadataName(Name);
    auto make = MetadataFactories().templateByName;
    return make ? make(*this, Name) : nullptr;
  });
}

HRESULT CHVDatabase::GetTemplateByID(LONG ID, IDispatch** pVal) {
  return MetadataMember(*this, "CHVDatabase::GetTemplateByID", pVal, [&]() -> CComPtr<IDispatch> {
    // The ID goes to the factory without a range check, unlike the names, which are checked first.
    auto make = MetadataFactories().templateById;
    return make ? make(*this, ID) : nullptr;
  });
}

HRESULT CHVDatabase::GetTemplateFieldByName(BSTR Name, IDispatch** pVal) {
  return MetadataMember(*this, "CHVDatabase::GetTemplateFieldByName", pVal, [&]() -> CComPtr<IDispatch> {
    CheckMetadataName(Name);
    auto make = MetadataFactories().fieldByName;
    return make ? make(*this, Name) : nullptr;
  });
}

HRESULT CHVDatabase::GetTemplateFieldByID(LONG ID, IDispatch** pVal) {
  return MetadataMember(*this, "CHVDatabase::GetTemplateFieldByID", pVal, [&]() -> CComPtr<IDispatch> {
    auto make = MetadataFactories().fieldById;
    return make ? make(*this, ID) : nullptr;
  });
}

HRESULT CHVDatabase::get_DefaultTemplateRights(IDispatch** pVal) {
  return MetadataMember(*this, "CHVDatabase::get_DefaultTemplateRights", pVal, [&]() -> CComPtr<IDispatch> {
    // These rights come through the factory table, whereas get_DefaultFieldRights calls its class
    // directly and so does not depend on an entry being set.
    auto make = MetadataFactories().defaultTemplateRights;
    return make ? make(*this) : nullptr;
  });
}

// ---- the default lists' effective and display rights ----

namespace {

// The default list of a kind: its URL ("id" = "default") and the kind of
// its rights.
HttpUrlHvso DefaultListUrl(const wchar_t* path) {
  // Only the path tells the kinds apart; the id parameter has the same value for volumes, fields
  // and templates.
  HttpUrlHvso url(path);
  url.AddQueryParam(L"id", L"default");
  return url;
}

// A member whose result may be null (a reply without properties): S_OK.
template <class Make>
HRESULT RightsMember(CHVDatabase& repository, const char* trace, IDispatch** result, Make&& make) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    // The same connection rule as in MetadataMember, applied before make can send anything for the
    // rights.
    if (!repository.GetSession(true)) throw kHrNotIdentified;
    *result = make().Detach();
    // Reached with a null result too, so a caller has to test the pointer as well as the HRESULT.
    return S_OK;
  });
}

// The length comes from the BSTR, so embedded null characters survive. A null BSTR becomes an
// empty string, because a wstring must not be built from a null pointer.
std::wstring TextOf(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

}  // namespace

HRESULT CHVDatabase::get_DefaultFieldRights(IDispatch** pVal) {
  // DefaultList{} is a tag argument that selects the default list instead of a particular field.
  // The call goes through MetadataMember, so a null object answers E_NOTIMPL here, not S_OK.
  return MetadataMember(*this, "CHVDatabase::get_DefaultFieldRights", pVal,
                        [&] { return CHVFieldRights::CreateForDispatch(*this, CHVFieldRights::DefaultList{}); });
}

// The empty name asks for the current user's rights on the default list. The three macros differ
// only in how the trustee is given: not at all, as an object, or by name.
#define HV_DEFAULT_EFFECTIVE_RIGHTS(member, trace, path, kind)                                            \
  HRESULT CHVDatabase::member(IDispatch** pVal) {                                                         \
    return RightsMember(*this, trace, pVal,                                                               \
                        [&] { return CHVEffectiveRights::CreateForDispatch(*this, DefaultListUrl(path), L"", kind); }); \
  }
// The trustee object is handed to ForDisplay as it came; no check is made on it here.
#define HV_DEFAULT_TRUSTEE_RIGHTS(member, trace, path, kind)                                            \
  HRESULT CHVDatabase::member(IDispatch* Trustee, IDispatch** pVal) {                                     \
    return RightsMember(*this, trace, pVal,                                                               \
                        [&] { return CHVEffectiveRights::ForDisplay(*this, DefaultListUrl(path), Trustee, kind); }); \
  }
// The name check sits inside the callback, where its throw is guarded. Without it an empty name
// would make exactly the call of the effective-rights macro above.
#define HV_DEFAULT_DISPLAY_RIGHTS(member, trace, path, kind)                                                 \
  HRESULT CHVDatabase::member(BSTR Name, IDispatch** pVal) {                                                 \
    return RightsMember(*this, trace, pVal, [&] {                                                            \
      CheckTrusteeName(Name);                                                                                \
      return CHVEffectiveRights::CreateForDispatch(*this, DefaultListUrl(path), TextOf(Name), kind);         \
    });                                                                                                      \
  }

// Path and kind have to change together: /+HV/vol goes with 1, /+HV/prop with 2 and /+HV/pset with
// 3. Each kind gets one member from each macro.
HV_DEFAULT_EFFECTIVE_RIGHTS(get_DefaultVolumeEffectiveRights, "CHVDatabase::get_DefaultVolumeEffectiveRights",
                            L"/+HV/vol", 1)
HV_DEFAULT_TRUSTEE_RIGHTS(get_DefaultVolumeACLDisplayRights, "CHVDatabase::get_DefaultVolumeACLDisplayRights",
                          L"/+HV/vol", 1)
HV_DEFAULT_DISPLAY_RIGHTS(get_DefaultVolumeACLDisplayRightsByName,
                          "CHVDatabase::get_DefaultVolumeACLDisplayRightsByName", L"/+HV/vol", 1)
HV_DEFAULT_EFFECTIVE_RIGHTS(get_DefaultFieldEffectiveRights, "CHVDatabase::get_DefaultFieldEffectiveRights",
                            L"/+HV/prop", 2)
HV_DEFAULT_TRUSTEE_RIGHTS(get_DefaultFieldACLDisplayRights, "CHVDatabase::get_DefaultFieldACLDisplayRights",
                          L"/+HV/prop", 2)
HV_DEFAULT_DISPLAY_RIGHTS(get_DefaultFieldACLDisplayRightsByName, "CHVDatabase::get_DefaultFieldACLDisplayRightsByName",
                          L"/+HV/prop", 2)
HV_DEFAULT_EFFECTIVE_RIGHTS(get_DefaultTemplateEffectiveRights, "CHVDatabase::get_DefaultTemplateEffectiveRights",
                            L"/+HV/pset", 3)
HV_DEFAULT_TRUSTEE_RIGHTS(get_DefaultTemplateACLDisplayRights, "CHVDatabase::get_DefaultTemplateACLDisplayRights",
                          L"/+HV/pset", 3)
HV_DEFAULT_DISPLAY_RIGHTS(get_DefaultTemplateACLDisplayRightsByName,
                          "CHVDatabase::get_DefaultTemplateACLDisplayRightsByName", L"/+HV/pset", 3)

#undef HV_DEFAULT_EFFECTIVE_RIGHTS
#undef HV_DEFAULT_TRUSTEE_RIGHTS
#undef HV_DEFAULT_DISPLAY_RIGHTS

}  // namespace repoclient
