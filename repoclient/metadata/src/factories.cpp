/*
 * Fills the tables of creation functions that repository and entry objects call, so that code
 * holding an IHVObjectImpl can obtain templates, fields, rights and definitions without naming the
 * classes that implement them. The initializer of kInstalled runs the installation once, during
 * static initialization; after that each entry is a plain callback that returns what the matching
 * Create function made.
 */
#include "metadata/factories.h"

#include "entries/template_hooks.h"
#include "metadata/definitions.h"
#include "metadata/template.h"
#include "metadata/template_collection.h"
#include "metadata/template_field.h"
#include "metadata/template_rights.h"
#include "server/metadata_hooks.h"

namespace repoclient {

// None of the lambdas captures anything, so no entry depends on the lifetime of an object.
void InstallMetadataFactories() {
  RepositoryMetadataFactories& repository = MetadataFactories();
  repository.templates = [](IHVObjectImpl& r, bool preload) {
    return CHVTemplateCollection::CreateForRepository(r, preload);
  };
  // A lookup by name passes 0 as the id, and one by id passes a null name.
  repository.templateByName = [](IHVObjectImpl& r, BSTR name) { return CHVTemplate::CreateForDispatch(r, name, 0); };
  repository.templateById = [](IHVObjectImpl& r, LONG id) { return CHVTemplate::CreateForDispatch(r, nullptr, id); };
  repository.fields = [](IHVObjectImpl& r, LONG kind, bool preloadRights) {
    return CHVTemplateFieldCollection::CreateForRepository(r, kind, preloadRights);
  };
  repository.fieldByName = [](IHVObjectImpl& r, BSTR name) { return CHVTemplateField::CreateForDispatch(r, name); };
  repository.fieldById = [](IHVObjectImpl& r, LONG id) { return CHVTemplateField::CreateForDispatch(r, id); };
  repository.defaultTemplateRights = [](IHVObjectImpl& r) { return CHVTemplateRights::CreateForDispatch(r); };
  repository.fieldDefinition = [](IHVObjectImpl& c, const PropVal& row) {
    return CHVTemplateFieldDefinition::Create(c, row);
  };
  repository.templateDefinition = [](IHVObjectImpl& c, const PropVal& row) {
    return CHVTemplateDefinition::Create(c, row);
  };
  TemplateFactories().templateOf = [](IHVObjectImpl& entry, BSTR name, LONG id) {
    return CHVTemplate::CreateForDispatch(entry, name, id);
  };
}

namespace {
// The module links this room whole, so the factories are in place before
// its first object is made.
const bool kInstalled = (InstallMetadataFactories(), true);
}  // namespace

}  // namespace repoclient
