// The factories through which folders and documents hand out their
// template and their field values.  Those objects belong to the templates
// room, which builds on this one, so it installs its factories here when
// the module loads; until one is installed the member that needs it
// answers E_NOTIMPL.
//
// Thread safety: installed once during start-up (static initialisation),
// read afterwards.
#pragma once

#include "atlbase.h"
#include "protocol/object_base.h"

namespace repoclient {

struct EntryTemplateFactories {
  // The template of an entry, known by its name or id, read at once.
  CComPtr<IDispatch> (*templateOf)(IHVObjectImpl& entry, BSTR name, LONG id) = nullptr;
  // The field values of an entry; preloadAllFields: with every field of
  // its template.
  CComPtr<IDispatch> (*fieldDataOf)(IHVObjectImpl& entry, bool preloadAllFields) = nullptr;
};

EntryTemplateFactories& TemplateFactories();

}  // namespace repoclient
