// CHVTemplateCollection: the templates of a repository ("XREPORT", or
// "GET" in the XML-only mode, on "/+HV/pset/" with "preloadprops"), or the
// templates that hold one field ("GET" on the field's address with
// "l" = "2"); CHVTemplateFieldCollection: the fields of a repository, the
// fields in no template ("XREPORT"/"GET" on "/+HV/prop/" with
// "preloadrights" and "type" = "unassigned"), or a list of field ids (no
// request).  Each row becomes its object on the first Item.
//
// Thread safety: that of CHVCollection (protocol/collection.h).
#pragma once

#include <vector>

#include "protocol/collection.h"

namespace repoclient {

class CHVTemplateField;

class CHVTemplateCollection : public CHVCollection<PropVal> {
 public:
  static CComPtr<IDispatch> CreateForRepository(IHVObjectImpl& creator, bool preload);
  static CComPtr<IDispatch> CreateForField(CHVTemplateField& field);

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;
};

class CHVTemplateFieldCollection : public CHVCollection<PropVal> {
 public:
  // kind 2: the fields that belong to no template; any other: all fields.
  static CComPtr<IDispatch> CreateForRepository(IHVObjectImpl& creator, LONG kind, bool preloadRights);
  static CComPtr<IDispatch> CreateForIds(IHVObjectImpl& creator, const std::vector<LONG>& ids);

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;
};

}  // namespace repoclient
