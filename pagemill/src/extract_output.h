// What the text extractors write through: the progress callback they report
// to and the page text output over a document's pages.  The output's rules
// (line breaks, page breaks, encodings, where pages are placed) belong to
// the page text writer; MakePageTextOutput is the one place that makes it,
// so the extractors and their tests depend on this interface only.
//
// Thread safety: an output and a callback are used by one thread.
#pragma once

#include <memory>
#include <string>

#include "repoclient.h"
#include "wintypes.h"

namespace pagemill {

// Progress of a long operation: the page (or unit) done, the total, and a
// flag the callee sets to ask for a stop.
class IPageImportedCallback {
 public:
  virtual void PageImported(LONG page, LONG total, bool* cancel) = 0;

 protected:
  ~IPageImportedCallback() = default;
};

class PageTextOutput {
 public:
  virtual ~PageTextOutput() = default;
  // UTF-16 code units of a zero-terminated text (null adds nothing).
  virtual void AddText(const wchar_t* text) = 0;
  virtual void AddWideChar(wchar_t unit) = 0;
  virtual void EndPage() = 0;
  virtual void AddEmptyPage() = 0;
  // The text of a file in its own encoding; the callback may be null.
  virtual void ReadTextFile(const std::wstring& path, IPageImportedCallback* callback) = 0;
};

// The output over `pages` that places pages from `pageIndex` on as
// `pageAction` says, with at most `linesPerPage` lines a page (0: no limit).
std::unique_ptr<PageTextOutput> MakePageTextOutput(IHVDocumentPages* pages, LONG pageIndex, LONG pageAction,
                                                   LONG linesPerPage);

}  // namespace pagemill
