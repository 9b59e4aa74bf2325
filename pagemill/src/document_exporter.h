// DocumentExporter ("pagemill.DocumentExporter"): turns the pages of a
// repository document into image files, a PDF with a text layer, the
// pages' text, or the document's electronic file, in memory (Export) or
// into a named file (ExportToFile).
//
// Thread safety: registered "Both"; the reference count is atomic.  One
// caller uses an object at a time (the object takes no lock of its own);
// the log is the process's.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "atlcom.h"
#include "page_pipeline.h"
#include "pagemill.h"

namespace pagemill {

// Settings live in members, so they outlast the call that put them. The public methods are the COM
// boundary and answer with an HRESULT; most private steps return void or a value and cannot report
// failure that way. No C++ exception may leave a public method.
class CDocumentExporter : public CComObjectRootEx<CComMultiThreadModel>,
                          public CComCoClass<CDocumentExporter, &CLSID_DocumentExporter>,
                          public IDispatchImpl<IDocumentExporter>,
                          public ISupportErrorInfoImpl<&IID_IDocumentExporter> {
 public:
  // 101 is the resource ID of the registration script, so it must match the module's resource
  // file.
  DECLARE_REGISTRY_RESOURCEID(101)

  BEGIN_COM_MAP(CDocumentExporter)
    COM_INTERFACE_ENTRY(IDocumentExporter)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  void FinalRelease();

  HRESULT get_LogFile(BSTR* pVal) override;
  HRESULT put_LogFile(BSTR newVal) override;
  HRESULT get_LogLevel(Log_Level* pVal) override;
  HRESULT put_LogLevel(Log_Level newVal) override;
  HRESULT AddSourcePages(IDispatch* MarkedPages) override;
  HRESULT get_Scale(LONG* pVal) override;
  HRESULT put_Scale(LONG newVal) override;
  HRESULT get_Format(Document_Format* pVal) override;
  HRESULT put_Format(Document_Format newVal) override;
  HRESULT get_Annotate(VARIANT_BOOL* pVal) override;
  HRESULT put_Annotate(VARIANT_BOOL newVal) override;
  HRESULT get_Search(IDispatch** pVal) override;
  HRESULT put_Search(IDispatch* newVal) override;
  HRESULT get_SelectedHitIndex(LONG* pVal) override;
  HRESULT put_SelectedHitIndex(LONG newVal) override;
  HRESULT get_HitHighlightColor(OLE_COLOR* pVal) override;
  HRESULT put_HitHighlightColor(OLE_COLOR newVal) override;
  HRESULT get_SelectedHighlightColor(OLE_COLOR* pVal) override;
  HRESULT put_SelectedHighlightColor(OLE_COLOR newVal) override;
  HRESULT Export(VARIANT* FormattedDocument) override;
  HRESULT ExportToFile(BSTR FileName) override;
  HRESULT get_Rotation(Image_Rotation_Amount* pVal) override;
  HRESULT put_Rotation(Image_Rotation_Amount newVal) override;
  HRESULT get_SelectedHitPage(LONG* pVal) override;
  HRESULT put_SelectedHitPage(LONG newVal) override;
  HRESULT get_CacheDirectory(BSTR* pVal) override;
  HRESULT put_CacheDirectory(BSTR newVal) override;
  HRESULT get_CacheInMemory(VARIANT_BOOL* pVal) override;
  HRESULT put_CacheInMemory(VARIANT_BOOL newVal) override;
  HRESULT ClearCache() override;
  HRESULT get_ImageWidth(IDispatch* Page, LONG* pVal) override;
  HRESULT get_ImageHeight(IDispatch* Page, LONG* pVal) override;
  HRESULT get_Thumbnail(VARIANT_BOOL* pVal) override;
  HRESULT put_Thumbnail(VARIANT_BOOL newVal) override;
  HRESULT get_IndicateRedactions(VARIANT_BOOL* pVal) override;
  HRESULT put_IndicateRedactions(VARIANT_BOOL newVal) override;
  HRESULT get_BlackoutRedactions(VARIANT_BOOL* pVal) override;
  HRESULT put_BlackoutRedactions(VARIANT_BOOL newVal) override;
  HRESULT get_SourceDocument(IDispatch** pVal) override;
  HRESULT put_SourceDocument(IDispatch* newVal) override;
  // The class declares no matching get, so callers cannot read the text back here.
  HRESULT put_WatermarkText(BSTR newVal) override;

 private:
  // Keeps the number beside the page for steps that take both, such as PreparePage and
  // HighlightHits. The CComPtr holds its own reference, so the page stays alive while its entry is
  // in sources_.
  struct SourcePage {
    LONG number;
    CComPtr<IDispatch> page;
  };

  HRESULT SelectAllPages();
  HRESULT ImageSize(IDispatch* page, int query, LONG* out);
  PipelineOptions Options() const;
  std::vector<uint8_t> GetPageImageBytes(IDispatch* page);
  ImageHandle LoadPageImage(IDispatch* page);
  PreparedPage PreparePage(IDispatch* page, LONG number);
  // The drawing stages of the page pipeline.
  void AnnotatePage(IDispatch* page, HVImageHandle image, const PageGeometry& geometry);
  void HighlightHits(IDispatch* page, LONG number, HVImageHandle image, const PageGeometry& geometry);
  void ExportPageToMemory(const SourcePage& page, VARIANT* result);
  void ExportPageToFile(const SourcePage& page, const std::wstring& path);
  void ExportPagesToFile(const std::wstring& path);
  void ExportPagesToMemory(VARIANT* result);
  // Text and the electronic file each have one routine with both destinations as pointers, whereas
  // page exports have separate routines for memory and file.
  void ExportText(const std::wstring* path, VARIANT* result);
  void ExportElectronicFile(const std::wstring* path, VARIANT* result);

  std::vector<SourcePage> sources_;
  CComPtr<IDispatch> document_;
  LONG scale_ = 10000;
  Document_Format format_ = DOCUMENT_FORMAT_TIFF;
  VARIANT_BOOL annotate_ = VARIANT_FALSE;
  CComPtr<IDispatch> search_;
  // -1 here and in selectedHitIndex_ is the state before a caller selects a hit.
  LONG selectedHitPage_ = -1;
  LONG selectedHitIndex_ = -1;
  // OLE_COLOR keeps red in the lowest byte: 0x00FFCC99 is red 0x99, green 0xCC, blue 0xFF, a light
  // blue. Read as RRGGBB it would be a pale orange.
  OLE_COLOR hitColor_ = 0x00FFCC99;
  // In the same byte order this is red 0x31, green 0x6A, blue 0xC5, a darker blue than hitColor_.
  OLE_COLOR selectedColor_ = 0x00C56A31;
  // Held as a plain LONG, so get_Rotation has to cast it to Image_Rotation_Amount.
  LONG rotation_ = -1;
  // VARIANT_TRUE is -1, so test these flags against VARIANT_FALSE, not for equality with 1.
  VARIANT_BOOL thumbnail_ = VARIANT_FALSE;
  VARIANT_BOOL indicateRedactions_ = VARIANT_FALSE;
  VARIANT_BOOL blackoutRedactions_ = VARIANT_FALSE;
  std::wstring watermark_;
  std::wstring cacheDirectory_;
  VARIANT_BOOL cacheInMemory_ = VARIANT_FALSE;
  // The map sets no limit of its own: entries take memory until they are erased or the object
  // goes.
  std::map<std::wstring, std::vector<uint8_t>> cache_;
};

}  // namespace pagemill
