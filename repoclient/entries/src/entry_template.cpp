// The template members of folders and documents: the entry's template and
// its field values, made by the templates room's factories.
#include "entries/entry_impl.h"
#include "entries/template_hooks.h"
#include "wire/com_errors.h"
#include "wire/trace.h"

namespace repoclient {

// One table for the whole process, built on first use. It is returned by reference, so a factory
// set through it is seen by both getters below.
EntryTemplateFactories& TemplateFactories() {
  static EntryTemplateFactories factories;
  return factories;
}

HRESULT IHVEntryImpl::GetTemplate(IDispatch** pVal) {
  TraceA("IHVHasTemplateImpl::get_Template");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    EnsurePropertyLoaded(kIdPset);
    // An entry with neither a positive template id nor a template name has no template: the call
    // succeeds with a null *pVal, so callers must test the pointer. Id 0 with a name still reaches
    // the factory.
    if (templateId_ <= 0 && templateName_.Length() == 0) return S_OK;
    auto make = TemplateFactories().templateOf;
    if (make == nullptr) return E_NOTIMPL;
    *pVal = make(*this, templateName_, templateId_).Detach();
    return S_OK;
  });
}

HRESULT IHVEntryImpl::GetFieldData(bool preloadAllFields, IDispatch** pVal) {
  TraceA(preloadAllFields ? "IHVHasTemplateImpl::get_FieldDataEx" : "IHVHasTemplateImpl::get_FieldData");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    // Checked before the factory, so an unidentified entry gets kHrNotIdentified even while no
    // factory is set.
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    auto make = TemplateFactories().fieldDataOf;
    if (make == nullptr) return E_NOTIMPL;
    *pVal = make(*this, preloadAllFields).Detach();
    return S_OK;
  });
}

}  // namespace repoclient
