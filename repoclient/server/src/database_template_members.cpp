// The members of the repository object that hand out templates, template
// fields and their collections, and the default rights of volumes, fields
// and templates.  Each writes its trace line, answers a null result
// pointer with E_POINTER, sets the result to null, requires a connected
// repository object (0x80040304), checks its arguments and lets the
// templates room's factory (metadata_hooks.h) make the object.
#include "protocol/com_errors.h"
#include "protocol/error_codes.h"
#include "protocol/trace.h"
#include "server/database.h"
#include "server/metadata_hooks.h"

namespace repoclient {

RepositoryMetadataFactories& MetadataFactories() {
  static RepositoryMetadataFactories factories;
  return factories;
}

namespace {

constexpr UINT kMaxMetadataName = 63;

template <class Make>
HRESULT MetadataMember(CHVDatabase& repository, const char* trace, IDispatch** result, Make&& make) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!repository.GetSession(true)) throw kHrNotIdentified;
    CComPtr<IDispatch> made = make();
    if (!made) return E_NOTIMPL;
    *result = made.Detach();
    return S_OK;
  });
}

void CheckMetadataName(BSTR name) {
  UINT length = SysStringLen(name);
  if (length == 0 || length > kMaxMetadataName) throw kHrInvalidObjectName;
}

// The display rights of a trustee named by the caller: an empty name
// would ask for the current user's rights instead of the named trustee's,
// so it is refused.
void CheckTrusteeName(BSTR name) {
  if (SysStringLen(name) == 0) throw static_cast<HRESULT>(E_INVALIDARG);
}

}  // namespace

HRESULT CHVDatabase::GetAllTemplates(IDispatch** pVal) {
  return MetadataMember(*this, "CHVDatabase::GetAllTemplates", pVal, [&]() -> CComPtr<IDispatch> {
    auto make = MetadataFactories().templates;
    return make ? make(*this, false) : nullptr;
  });
}

HRESULT CHVDatabase::GetAllTemplatesEx(VARIANT_BOOL Preload, IDispatch** pVal) {
  return MetadataMember(*this, "CHVDatabase::GetAllTemplatesEx", pVal, [&]() -> CComPtr<IDispatch> {
    auto make = MetadataFactories().templates;
    return make ? make(*this, Preload != 0) : nullptr;
  });
}

HRESULT CHVDatabase::GetAllTemplateFields(IDispatch** pVal) {
  return MetadataMember(*this, "CHVDatabase::GetAllTemplateFields", pVal, [&]() -> CComPtr<IDispatch> {
    auto make = MetadataFactories().fields;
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
    auto make = MetadataFactories().defaultTemplateRights;
    return make ? make(*this) : nullptr;
  });
}

// ---- effective and display rights: the trustee subsystem's objects ----

#define HV_LATER_RIGHTS_MEMBER(member, trace)                                        \
  HRESULT CHVDatabase::member(IDispatch** pVal) {                                    \
    return MetadataMember(*this, trace, pVal, []() { return CComPtr<IDispatch>(); }); \
  }
#define HV_LATER_TRUSTEE_MEMBER(member, trace)                                                  \
  HRESULT CHVDatabase::member(IDispatch* Trustee, IDispatch** pVal) {                           \
    return MetadataMember(*this, trace, pVal, [&]() {                                            \
      if (Trustee == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);                          \
      return CComPtr<IDispatch>();                                                               \
    });                                                                                          \
  }
#define HV_LATER_NAMED_MEMBER(member, trace)                                      \
  HRESULT CHVDatabase::member(BSTR Name, IDispatch** pVal) {                      \
    return MetadataMember(*this, trace, pVal, [&]() {                              \
      CheckTrusteeName(Name);                                                      \
      return CComPtr<IDispatch>();                                                 \
    });                                                                            \
  }

HV_LATER_RIGHTS_MEMBER(get_DefaultVolumeEffectiveRights, "CHVDatabase::get_DefaultVolumeEffectiveRights")
HV_LATER_TRUSTEE_MEMBER(get_DefaultVolumeACLDisplayRights, "CHVDatabase::get_DefaultVolumeACLDisplayRights")
HV_LATER_NAMED_MEMBER(get_DefaultVolumeACLDisplayRightsByName, "CHVDatabase::get_DefaultVolumeACLDisplayRightsByName")
HV_LATER_RIGHTS_MEMBER(get_DefaultFieldRights, "CHVDatabase::get_DefaultFieldRights")
HV_LATER_RIGHTS_MEMBER(get_DefaultFieldEffectiveRights, "CHVDatabase::get_DefaultFieldEffectiveRights")
HV_LATER_TRUSTEE_MEMBER(get_DefaultFieldACLDisplayRights, "CHVDatabase::get_DefaultFieldACLDisplayRights")
HV_LATER_NAMED_MEMBER(get_DefaultFieldACLDisplayRightsByName, "CHVDatabase::get_DefaultFieldACLDisplayRightsByName")
HV_LATER_RIGHTS_MEMBER(get_DefaultTemplateEffectiveRights, "CHVDatabase::get_DefaultTemplateEffectiveRights")
HV_LATER_TRUSTEE_MEMBER(get_DefaultTemplateACLDisplayRights, "CHVDatabase::get_DefaultTemplateACLDisplayRights")
HV_LATER_NAMED_MEMBER(get_DefaultTemplateACLDisplayRightsByName,
                      "CHVDatabase::get_DefaultTemplateACLDisplayRightsByName")

#undef HV_LATER_RIGHTS_MEMBER
#undef HV_LATER_TRUSTEE_MEMBER
#undef HV_LATER_NAMED_MEMBER

}  // namespace repoclient
