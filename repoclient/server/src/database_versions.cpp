// The repository's members that hand out persistent-lock listings, link
// types and version groups (the entries room's classes; the listing room's
// through the hook of version_objects.h).
#include "entries/link_type.h"
#include "entries/version_data.h"
#include "wire/com_errors.h"
#include "wire/trace.h"
#include "server/database.h"
#include "server/version_objects.h"

namespace repoclient {

namespace {
// A member handing out an object of the link-type and version classes:
// the repository must be identified.
template <class Body>
HRESULT VersionObjectMember(CHVDatabase& self, IDispatch** result, Body&& body) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!self.IsConnected()) throw kHrNotIdentified;
    CComPtr<IDispatch> object = body();
    if (!object) return E_NOTIMPL;
    *result = object.Detach();
    return S_OK;
  });
}
}  // namespace

HRESULT CHVDatabase::GetAllLinkTypes(IDispatch** pVal) {
  TraceA("CHVDatabase::GetAllLinkTypes");
  return VersionObjectMember(*this, pVal, [&] {
    CHVLinkTypeCollection* collection = CreateCollectionObject<CHVLinkTypeCollection>();
    CComPtr<IDispatch> dispatch(collection->GetSelfDispatch());
    collection->Init(*this);
    return dispatch;
  });
}

HRESULT CHVDatabase::GetLinkTypeByID(LONG ID, IDispatch** pVal) {
  TraceA("CHVDatabase::GetLinkTypeByID");
  return VersionObjectMember(*this, pVal, [&] { return CHVLinkType::CreateForDispatchByID(*this, ID); });
}

HRESULT CHVDatabase::GetVersionGroupByID(LONG ID, IDispatch** pVal) {
  TraceA("CHVDatabase::GetVersionGroupByID");
  return VersionObjectMember(*this, pVal, [&] { return CHVVersionGroup::CreateForDispatch(*this, ID); });
}

HRESULT CHVDatabase::GetPLockListing(LONG RowsToPreload, PLock_Column SortColumn, Sort_Direction SortDir, VARIANT_BOOL MyLocks, IDispatch** pVal) {
  TraceA("CHVDatabase::GetPLockListing");
  // The listing stands on the listing room's row cache, which builds on
  // this room: it fills the hook when it is loaded.
  return VersionObjectMember(*this, pVal, [&]() -> CComPtr<IDispatch> {
    if (versionObjectHooks.plockListing == nullptr) return nullptr;
    return versionObjectHooks.plockListing(*this, RowsToPreload, SortColumn, SortDir, MyLocks);
  });
}

}  // namespace repoclient
