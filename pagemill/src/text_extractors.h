// The extractors of TextExtractor: one object per file, chosen by the
// file's extension, that writes the file's text into a document's pages.
//
// Office documents go through the applications' automation objects (Word,
// PowerPoint and Excel by their ProgIDs, WordPerfect through its
// PerfectScript object); mail items through the MAPI library's messages on
// a compound file; every other type through the text filter registered for
// it.  Each kind offers a support check, a creation (made only when the
// check answers DOCUMENT_TYPE_SUPPORTED), and its part of the list of
// supported extensions.
//
// Thread safety: an extractor runs on its caller's thread; the MAPI state
// is process-wide and guarded.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "atlbase.h"
#include "page_text_writer.h"
#include "pagemill.h"
#include "repoclient.h"

namespace pagemill {

class ITextExtractionType {
 public:
  virtual ~ITextExtractionType();
  // Extracts the file's text into the document's pages; failures are
  // raised as _com_error.
  virtual void Extract(const std::wstring& path) = 0;

  // Raises E_POINTER without a document.
  ITextExtractionType(IHVDocument* document, IPageImportedCallback* callback, LONG pageIndex, LONG pageAction,
                      LONG linesPerPage);

 protected:
  void Report(LONG page, LONG total);
  void SetProgressTotal(LONG total, LONG interval);
  void ReportProgress();
  void StepProgress();

  CComPtr<IHVDocument> document_;
  std::unique_ptr<PageTextWriter> writer_;
  IPageImportedCallback* callback_;
  bool cancel_ = false;
  LONG progressTotal_ = 0;
  LONG progressDone_ = 0;
  LONG sinceReport_ = 0;
  LONG reportInterval_ = 0;
};

// The arguments every creation takes.
struct ExtractionTarget {
  IHVDocument* document;
  IPageImportedCallback* callback;
  LONG pageIndex;
  LONG pageAction;
  LONG linesPerPage;
};

using ExtractorPtr = std::unique_ptr<ITextExtractionType>;
// Ordinal order of the UTF-16 code units (upper case before lower case).
using ExtensionSet = std::set<std::wstring>;

enum class OfficeApp { kWord, kPowerPoint, kExcel };
Document_Type_Support OfficeSupport(OfficeApp app, const std::wstring& extension);
ExtractorPtr CreateOfficeExtractor(OfficeApp app, const std::wstring& extension, const ExtractionTarget& target,
                                   Document_Type_Support* support);
void AddOfficeFormats(OfficeApp app, bool checkForApplication, ExtensionSet* out);

Document_Type_Support WordPerfectSupport(const std::wstring& extension);
ExtractorPtr CreateWordPerfectExtractor(const std::wstring& extension, const ExtractionTarget& target,
                                        Document_Type_Support* support);
void AddWordPerfectFormats(bool checkForApplication, ExtensionSet* out);

Document_Type_Support MailSupport(const std::wstring& extension);
ExtractorPtr CreateMailExtractor(const std::wstring& extension, const ExtractionTarget& target,
                                 Document_Type_Support* support);
void AddMailFormats(bool checkForApplication, ExtensionSet* out);
// Ends MAPI when this module started it.
void UninitializeMapi();

Document_Type_Support FilterSupport(const std::wstring& extension);
ExtractorPtr CreateFilterExtractor(const std::wstring& extension, const ExtractionTarget& target,
                                   Document_Type_Support* support);
void AddFilterFormats(ExtensionSet* out);

// The class id text of the persistent handler of an extension given with
// its dot; empty when it has none.
std::wstring GetPersistentHandler(const std::wstring& dottedExtension);
bool IsNullFilterHandler(const std::wstring& handler);

// Texts (extensions, class ids) compared without regard to case.
bool EqualsIgnoringCase(const std::wstring& a, const wchar_t* b);
// The extension of a file name's last component, without its dot, in its
// own case (empty when it has none).
std::wstring ExtensionOf(const std::wstring& fileName);

// The client-profile value "IFilterFlags" of "Options" (bit 0: a null
// filter counts as supported; bit 1: filters before the applications).
int FilterFlags();

}  // namespace pagemill
