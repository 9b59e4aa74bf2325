// ListImporter ("pagemill.ListImporter"): imports an import list
// (import_list.h) into a repository folder: documents named, created,
// reused or made new versions, with their template and field values, page
// images, page text with word locations, and electronic files; FOLDERS,
// VOLUME, RENAME and the other settings lines on the way; briefcase
// packages through the repository client's briefcase importer.  No error object:
// methods answer HRESULTs (0x80040000 + a result code) and the text of what
// went wrong collects in ErrorString; LogImport 1 or more also keeps an
// import log ("ListImport [action] detail (error=n)"), 2 or more copies
// each event into ErrorString.
//
// An import list is outside input: lines are held to 4,000 characters (a
// longer one fails the import), comment lines inside a list are skipped,
// every keyword refused inside an open list fails the import, pages that
// cannot be read fail their line, a failed field write fails the import,
// AutoDelete deletes only files under the list's own folder, and a list
// that cannot be opened in place is copied to a file of its own in a
// private folder.
//
// Thread safety: registered "Apartment"; called on its creating thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "atlcom.h"
#include "import_list.h"
#include "pagemill.h"
#include "repoclient.h"

namespace pagemill {

class CListImporter : public CComObjectRootEx<CComSingleThreadModel>,
                      public CComCoClass<CListImporter, &CLSID_ListImporter>,
                      public IDispatchImpl<IListImporter> {
 public:
  DECLARE_REGISTRY_RESOURCEID(103)

  BEGIN_COM_MAP(CListImporter)
    COM_INTERFACE_ENTRY(IListImporter)
    COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  void FinalRelease();

  HRESULT get_Folder(IDispatch** pVal) override;
  HRESULT put_Folder(IDispatch* newVal) override;
  HRESULT get_ListFile(BSTR* pVal) override;
  HRESULT put_ListFile(BSTR newVal) override;
  HRESULT AllReferencedFilesExist(VARIANT_BOOL* pVal) override;
  HRESULT ImportListFile() override;
  HRESULT get_AutoDelete(VARIANT_BOOL* pVal) override;
  HRESULT put_AutoDelete(VARIANT_BOOL newVal) override;
  HRESULT get_Index(VARIANT_BOOL* pVal) override;
  HRESULT put_Index(VARIANT_BOOL newVal) override;
  HRESULT get_AutonameParseName(VARIANT_BOOL* pVal) override;
  HRESULT put_AutonameParseName(VARIANT_BOOL newVal) override;
  HRESULT get_AutonameCounter(LONG* pVal) override;
  HRESULT put_AutonameCounter(LONG newVal) override;
  HRESULT get_AutonameCounterLength(LONG* pVal) override;
  HRESULT put_AutonameCounterLength(LONG newVal) override;
  HRESULT get_Volume(IDispatch** pVal) override;
  HRESULT put_Volume(IDispatch* newVal) override;
  HRESULT get_LogImport(LONG* pVal) override;
  HRESULT put_LogImport(LONG newVal) override;
  HRESULT get_ImportBreak(LONG* pVal) override;
  HRESULT put_ImportBreak(LONG newVal) override;
  HRESULT GetAllReferencedFiles(VARIANT* pVal) override;
  HRESULT get_ErrorString(BSTR* pVal) override;
  HRESULT Dispose() override;
  HRESULT get_TruncateLongValues(VARIANT_BOOL* pVal) override;
  HRESULT put_TruncateLongValues(VARIANT_BOOL newVal) override;

  // The error string and the import log (tests and the benchmark read the
  // log; no member of the interface returns it).
  const std::wstring& ImportLog() const { return log_; }

 private:
  struct Run;  // the state of one ImportListFile call

  // The files the list names (0, or a result code).
  int ScanReferencedFiles(std::vector<std::wstring>* names);
  // The driver and its steps (list_importer.cpp).
  int RunImport(Run& run);
  void DispatchLine(Run& run, const std::wstring& line);
  int CreateListDocument(Run& run, bool electronic);
  int ReadFieldBlock(Run& run);
  int SelectTemplate(const std::wstring& name);
  int WriteFieldValues(bool withDefaults);
  int WriteDocumentFields(bool batch);
  bool CacheCurrentDocument(bool replaceLast);
  int DocumentStep(const std::wstring& line, std::wstring* name);
  int RenameStep(Run& run, const std::wstring& line);
  int RenameDoc(const std::wstring& oldName, const std::wstring& newName, IHVFolder* folder);
  int VolumeStep(const std::wstring& line);
  int TemplateDialogStep(const std::wstring& line);
  int IndexStep(const std::wstring& line);
  int ExistingStep(const std::wstring& line, uint16_t* settings);
  int ILFolders(Run& run, const std::wstring& line);
  int FolderLevelDown(Run& run, const std::wstring& name);
  int FolderLevelUp(Run& run);
  CComPtr<IHVEntry> FindEntryInFolder(IHVFolder* folder, const std::wstring& name, Entry_Type type, bool anyType);
  CComPtr<IHVVolume> TargetVolume();
  int32_t LatestVersionNumber(IHVVersionGroup* group);
  int32_t RenameEntry(IUnknown* entry, const std::wstring& name);
  // A field value with its tokens expanded (empty for an invalid token).
  std::wstring FieldValueText(const std::wstring& value, size_t outSize);
  // The current template and `values` into the current document's fields
  // (empty ones left out with skipEmpty).
  void StoreFieldValues(const std::vector<std::wstring>& values, bool skipEmpty);
  // The next line of the list; false at its end, or after an overlong line
  // (which fails the import).
  bool ReadListLine(Run& run, std::wstring* line);
  bool ExpandTokens(IUnknown* entry, const std::wstring& pattern, size_t outSize, std::wstring* out);

  // Entry lines, page content, electronic files and briefcases
  // (list_importer_files.cpp).
  int ILImportFiles(Run& run, const std::wstring& line);
  int ImportImagePages(int32_t first, const std::wstring& path, int32_t* count);
  int ImportTextPages(const std::wstring& textPath, int32_t first, const std::wstring& locationPath,
                      int32_t* written);
  int ParseElectronicLine(const std::wstring& line, std::wstring* file, std::wstring* name, std::wstring* extension,
                          std::wstring* mime);
  int StoreElectronicFile(const std::wstring& file, const std::wstring& mime, const std::wstring& extension);
  int BriefcaseStep(const std::wstring& line);
  // Deletes an imported file under AutoDelete, when it lies in the list's
  // own folder.
  void DeleteImportedFile(const std::wstring& path);

  // The import log and the error string (list_importer.cpp).
  void LogImportEvent(const wchar_t* action, const wchar_t* detail, int32_t code);
  void AddErrorLine(const std::wstring& text, int32_t code);
  void AddErrorCode(int32_t code);

  std::wstring listFile_;
  std::wstring listFolder_;
  std::wstring errors_;
  std::wstring log_;
  CComPtr<IHVDatabase> repository_;
  CComPtr<IHVFolder> folder_;
  CComPtr<IHVVolume> volume_;
  CComPtr<IHVTemplate> template_;
  CComPtr<IHVDocument> document_;
  std::vector<std::wstring> fieldValues_;
  std::vector<CComPtr<IHVEntry>> cache_;
  bool index_ = true;
  bool failed_ = false;
  bool documentOpen_ = false;
  bool pagesImported_ = false;
  bool keepDocument_ = false;
  bool autoDelete_ = false;
  int32_t templateDialog_ = -1;
  bool parseNames_ = true;
  int32_t counter_ = 1;
  int32_t counterLength_ = 1;
  int32_t logLevel_ = 0;
  int32_t importBreak_ = 0;
  bool truncate_ = false;
  Run* run_ = nullptr;
};

// The failure-code rule: a repository error of the client (0x8004xxxx) or
// of the server (0xC004xxxx) gives its low 16 bits, another HRESULT 6000.
int32_t FailureCode(HRESULT hr);

}  // namespace pagemill
