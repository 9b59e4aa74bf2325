// TextExtractor ("pagemill.TextExtractor"): fills the page text of a
// repository document with the text of a file, the document's electronic
// file (ExtractText) or one on disk (ExtractTextFromFile), through the
// extractor its extension chooses; answers which types it can handle.
// PageTextExtracted reports progress and lets a sink stop the run.
//
// Thread safety: apartment-threaded; the reference count is not atomic.
// MAPI's state is the process's (text_extractors.h).
#pragma once

#include <string>

#include "atlcom.h"
#include "atlconnpt.h"
#include "class_events.h"
#include "page_text_writer.h"
#include "pagemill.h"

namespace pagemill {

class CTextExtractor : public CComObjectRootEx<CComSingleThreadModel>,
                       public CComCoClass<CTextExtractor, &CLSID_TextExtractor>,
                       public IDispatchImpl<ITextExtractor>,
                       public ISupportErrorInfoImpl<&IID_ITextExtractor>,
                       public IConnectionPointContainerImpl<CTextExtractor>,
                       public IConnectionPointImpl<CTextExtractor, &IID__ITextExtractorEvents>,
                       public ProvideClassInfo2Impl<&CLSID_TextExtractor, &IID__ITextExtractorEvents>,
                       public IPageImportedCallback {
 public:
  DECLARE_REGISTRY_RESOURCEID(105)

  BEGIN_COM_MAP(CTextExtractor)
    COM_INTERFACE_ENTRY(ITextExtractor)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    COM_INTERFACE_ENTRY(IProvideClassInfo)
    COM_INTERFACE_ENTRY(IProvideClassInfo2)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CTextExtractor)
    CONNECTION_POINT_ENTRY(IID__ITextExtractorEvents)
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT get_LogFile(BSTR* pVal) override;
  HRESULT put_LogFile(BSTR newVal) override;
  HRESULT get_LogLevel(Log_Level* pVal) override;
  HRESULT put_LogLevel(Log_Level newVal) override;
  HRESULT ExtractText(IDispatch* Document, LONG PageIndex, Import_Page_Action PageAction) override;
  HRESULT ExtractTextFromFile(BSTR FileName, IDispatch* Document, LONG PageIndex,
                              Import_Page_Action PageAction) override;
  HRESULT CanExtractText(BSTR Extension, Document_Type_Support* IsSupported) override;
  HRESULT get_TextLinesPerPage(LONG* pVal) override;
  HRESULT put_TextLinesPerPage(LONG newVal) override;
  HRESULT get_SupportedFormats(VARIANT_BOOL CheckForApplication, VARIANT* SupportedFormatArray) override;

  // Fires PageTextExtracted to every sink; a sink's Cancel sets *cancel.
  void PageImported(int32_t page, int32_t total, bool* cancel) override;

 private:
  void ExtractFromFile(const std::wstring& fileName, IDispatch* document, LONG pageIndex, LONG pageAction);

  LONG linesPerPage_ = 0;
  bool cancelled_ = false;
};

}  // namespace pagemill
