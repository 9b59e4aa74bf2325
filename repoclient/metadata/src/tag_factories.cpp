// The tag makers the repository, connection and entry objects call.
#include "entries/part_factories.h"
#include "metadata/tag.h"
#include "metadata/tag_collection.h"
#include "metadata/tag_data.h"
#include "server/tag_factories.h"

namespace repoclient {

// Fills the tables of makers through which other objects create tags, so that those callers need
// not include the tag classes.
void InstallTagFactories() {
  TagFactories& tags = TagMakers();
  tags.tags = [](IHVObjectImpl& owner, bool authorizedOnly) { return CHVTagCollection::Create(owner, authorizedOnly); };
  tags.tagById = [](IHVObjectImpl& owner, LONG id) { return CHVTag::CreateForDispatch(owner, id); };
  tags.tagByName = [](IHVObjectImpl& owner, BSTR name) { return CHVTag::CreateForDispatch(owner, name); };
  PartFactories().tagData = [](IHVHasEntryLock& entry, bool newEntry) {
    return CHVTagData::CreateForDispatch(entry, newEntry);
  };
}

namespace {
// The comma expression turns the void call into an initializer, so the makers are installed while
// the module's static objects are being initialized, without an explicit call elsewhere.
const bool installed = (InstallTagFactories(), true);
}  // namespace

}  // namespace repoclient
