// DocumentImporter ("pagemill.DocumentImporter"): adds pages to a
// repository document: page images from an image file or from image data
// in memory, page text from a string or a text file, blank pages, and the
// document's electronic file from a file or from memory (with its MIME
// type from the file-type registrations under HKEY_CLASSES_ROOT).  The
// event PageImported reports progress; a sink that sets its Cancel flag
// stops the run.
//
// Pages that could not be read or stored do not stop a run, but the run
// then fails at its end (with the imaging library's result and the page
// named), so a caller never takes a short document for a whole one.
//
// Thread safety: registered "Both"; the reference count is atomic.  One
// caller uses an object at a time (the object takes no lock of its own);
// events fire on the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "atlcom.h"
#include "class_events.h"
#include "errors.h"
#include "page_text_writer.h"
#include "rasterkit.h"
#include "pagemill.h"
#include "repoclient.h"

namespace pagemill {

inline const ReportingClass kImporterReporting{&IID_IDocumentImporter, &CLSID_DocumentImporter};

class CDocumentImporter : public CComObjectRootEx<CComMultiThreadModel>,
                          public CComCoClass<CDocumentImporter, &CLSID_DocumentImporter>,
                          public IDispatchImpl<IDocumentImporter>,
                          public ISupportErrorInfoImpl<&IID_IDocumentImporter>,
                          public IConnectionPointContainerImpl<CDocumentImporter>,
                          public IConnectionPointImpl<CDocumentImporter, &IID__IDocumentImporterEvents>,
                          public ProvideClassInfo2Impl<&CLSID_DocumentImporter, &IID__IDocumentImporterEvents>,
                          public IPageImportedCallback {
 public:
  DECLARE_REGISTRY_RESOURCEID(102)

  BEGIN_COM_MAP(CDocumentImporter)
    COM_INTERFACE_ENTRY(IDocumentImporter)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    COM_INTERFACE_ENTRY(IProvideClassInfo)
    COM_INTERFACE_ENTRY(IProvideClassInfo2)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CDocumentImporter)
    CONNECTION_POINT_ENTRY(IID__IDocumentImporterEvents)
  END_CONNECTION_POINT_MAP()

  void FinalRelease();

  HRESULT get_LogFile(BSTR* pVal) override;
  HRESULT put_LogFile(BSTR newVal) override;
  HRESULT get_LogLevel(Log_Level* pVal) override;
  HRESULT put_LogLevel(Log_Level newVal) override;
  HRESULT get_Document(IDispatch** pVal) override;
  HRESULT put_Document(IDispatch* newVal) override;
  HRESULT get_PageIndex(LONG* pVal) override;
  HRESULT put_PageIndex(LONG newVal) override;
  HRESULT get_PageAction(Import_Page_Action* pVal) override;
  HRESULT put_PageAction(Import_Page_Action newVal) override;
  HRESULT ImportImages(VARIANT ImageData) override;
  HRESULT ImportImagesFromFile(BSTR FileName) override;
  HRESULT ImportText(BSTR TextData) override;
  HRESULT ImportTextFromFile(BSTR FileName) override;
  HRESULT get_TextLinesPerPage(LONG* pVal) override;
  HRESULT put_TextLinesPerPage(LONG newVal) override;
  HRESULT get_ColorToBW(VARIANT_BOOL* pVal) override;
  HRESULT put_ColorToBW(VARIANT_BOOL newVal) override;
  HRESULT AddBlankPage() override;
  HRESULT ImportElectronicFile(BSTR FileName) override;
  HRESULT IsAnImageFile(BSTR FileName, VARIANT_BOOL* pIsImage) override;
  HRESULT ImportElectronicFileFromMemory(VARIANT ElectronicFileData, BSTR Extension) override;

  // Fires PageImported to every sink.
  void PageImported(int32_t pageNumber, int32_t totalPages, bool* cancel) override;

  // The MIME type registered for the file's extension (0), else
  // "application/octet-stream" with the registry's code (3 without an
  // extension, 13 for a value that is no string, 14 for an extension
  // longer than 255 characters, when `out` stays as it was).
  static LONG GetMimeType(const wchar_t* fileName, std::wstring* out);
  // The extension with its dot, empty when the name has none.
  static std::wstring GetFileExtension(const std::wstring& fileName);

 private:
  // The page source of an image run: page i decoded into the handle.
  template <class ReadPage>
  void ImportImagePages(int count, ReadPage&& readPage, bool* cancelled);
  int WriteImage(HVImageHandle image);
  void RequirePages();
  CComPtr<IHVElectFile> TargetElectronicFile();
  void SetElectronicFileInfo(IHVElectFile* file, const std::wstring& fileName);
  void ImportElectronicFileData(IHVElectFile* file, const std::wstring& path);
  void ImportElectronicFileBuffer(IHVElectFile* file, const uint8_t* data, uint32_t count,
                                  const std::wstring& extension);

  CComPtr<IDispatch> document_;
  CComPtr<IHVDocumentPages> pages_;
  int32_t pageIndex_ = 1;
  int32_t pageAction_ = IMPORT_PAGE_ACTION_APPEND;
  int32_t linesPerPage_ = 0;
  bool colorToBw_ = false;
  int32_t bilevelFormat_ = 28;  // TIFF Group 4
  int32_t colorFormat_ = 14;    // JPEG
  int32_t position_ = -1;
};

}  // namespace pagemill
