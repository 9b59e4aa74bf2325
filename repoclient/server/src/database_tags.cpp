// The repository object's tag members: the tag list of the repository and
// one tag by id or by name, made by the tag classes' factories.
#include "server/database.h"
#include "server/tag_factories.h"
#include "server/volume_members.h"

namespace repoclient {

namespace {
TagFactories& Makers() {
  if (TagMakers().tags == nullptr) throw static_cast<HRESULT>(E_NOTIMPL);
  return TagMakers();
}
}  // namespace

HRESULT CHVDatabase::GetAllTags(IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::GetAllTags", pVal, [&] { return Makers().tags(*this, false); });
}

HRESULT CHVDatabase::GetTagByID(LONG ID, IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::GetTagByID", pVal, [&] { return Makers().tagById(*this, ID); });
}

HRESULT CHVDatabase::GetTagByName(BSTR Name, IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::GetTagByName", pVal, [&] {
    if (SysStringLen(Name) == 0) throw kHrInvalidObjectName;
    return Makers().tagByName(*this, Name);
  });
}

}  // namespace repoclient
