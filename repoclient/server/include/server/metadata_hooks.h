// The factories through which the repository object hands out the objects
// of the templates room (templates, template fields, their collections
// and the default template rights).  That room builds on this one, so it
// installs its factories here when the module loads; until one is
// installed the member that needs it answers E_NOTIMPL.
//
// Each factory makes the object on the repository object's connection and
// reads it as its class does; failures are thrown.
//
// Thread safety: installed once during start-up (static initialisation),
// read afterwards.
#pragma once

#include "atlbase.h"
#include "protocol/object_base.h"

namespace repoclient {

struct RepositoryMetadataFactories {
  CComPtr<IDispatch> (*templates)(IHVObjectImpl& repository, bool preload) = nullptr;
  CComPtr<IDispatch> (*templateByName)(IHVObjectImpl& repository, BSTR name) = nullptr;
  CComPtr<IDispatch> (*templateById)(IHVObjectImpl& repository, LONG id) = nullptr;
  // kind 0: every field; kind 2: the fields that belong to no template.
  CComPtr<IDispatch> (*fields)(IHVObjectImpl& repository, LONG kind, bool preloadRights) = nullptr;
  CComPtr<IDispatch> (*fieldByName)(IHVObjectImpl& repository, BSTR name) = nullptr;
  CComPtr<IDispatch> (*fieldById)(IHVObjectImpl& repository, LONG id) = nullptr;
  CComPtr<IDispatch> (*defaultTemplateRights)(IHVObjectImpl& repository) = nullptr;
  // The objects of an exported volume's field (HV:propdef) and template
  // (HV:propsetdef) definitions, made from their elements.
  CComPtr<IDispatch> (*fieldDefinition)(IHVObjectImpl& creator, const PropVal& row) = nullptr;
  CComPtr<IDispatch> (*templateDefinition)(IHVObjectImpl& creator, const PropVal& row) = nullptr;
};

RepositoryMetadataFactories& MetadataFactories();

}  // namespace repoclient
