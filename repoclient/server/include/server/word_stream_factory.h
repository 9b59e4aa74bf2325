// The maker of the word stream the repository object hands out
// (IHVDatabase::WordStream).  The class stands in the content room, which
// fills the pointer while its code is loaded (static initialisation); until
// then the member answers E_NOTIMPL.
//
// Thread safety: written during static initialisation only, read after.
#pragma once

#include "atlbase.h"
#include "oaidl.h"

namespace repoclient {

class IHVObjectImpl;

// A new word stream over `initialText` sharing the repository's
// connection.  Throws.
using WordStreamFactory = CComPtr<IDispatch> (*)(IHVObjectImpl& repository, BSTR initialText);

inline WordStreamFactory& WordStreamMaker() {
  static WordStreamFactory factory = nullptr;
  return factory;
}

// The maker of the briefcase exporter the repository object hands out
// (IHVDatabase::GetBriefcaseExporter), filled the same way by the briefcase
// room.
using BriefcaseExporterFactory = CComPtr<IDispatch> (*)(IHVObjectImpl& repository);

inline BriefcaseExporterFactory& BriefcaseExporterMaker() {
  static BriefcaseExporterFactory factory = nullptr;
  return factory;
}

}  // namespace repoclient
