// What the list importer's steps share: the messages they name and the
// failure-code rule as a runner.
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comdef.h"
#include "import_list.h"
#include "list_importer.h"
#include "page_pipeline.h"

namespace pagemill {

enum ListMessage : int32_t {
  kMsgUntitled = 102,
  kMsgBriefcaseWarnings = 105,
  kMsgBriefcaseFailed = 106,
  kMsgNewVersionFailed = 107,
  kMsgNotImportList = 6440,
  kMsgImportInterrupted = 6441,
  kMsgVolumeReadOnly = 6567,
  kMsgNoVolume = 6568,
  kMsgNoTemplate = 6571,
  kMsgUnknownImageFormat = 6604,
  kMsgDisplayEngineError = 6608,
  kMsgSourceNotFound = 6613,
  kMsgPathNotFound = 6722,
};

// The state of one ImportListFile call.
struct CListImporter::Run {
  std::unique_ptr<ListLineReader> reader;
  std::unique_ptr<PrivateTempFolder> copyFolder;
  std::wstring openedPath;
  std::wstring name;
  std::vector<CComPtr<IHVFolder>> folders;
  bool batch = false;
  bool electronic = false;
  bool inList = false;
  uint16_t settings = 0;
  int32_t pagePosition = 0;
  int lastResult = 0;

  IHVFolder* Top() const { return folders.back(); }
};

// Runs `body`; 0, or the code of what it raised: a COM error by
// FailureCode, a bare code as it stands, anything else 6000.
template <class F>
int32_t CodeOf(F&& body) {
  try {
    body();
    return 0;
  } catch (const _com_error& e) {
    return FailureCode(e.Error());
  } catch (int32_t code) {
    return code;
  } catch (...) {
    return 6000;
  }
}

}  // namespace pagemill
