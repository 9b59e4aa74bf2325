/*
 * Imports documents into a repository from a text list that is read line by line. ImportListFile
 * sets up a Run, RunImport opens the list and picks the volume, and DispatchLine acts on each
 * line: it opens, fills and closes documents or changes settings. The steps share one current
 * document (document_, documentOpen_), one template with its field values, and the Run's stack of
 * folders. Settings such as volume, folder and template have to come before a document is opened;
 * while one is open, such a line ends the import. Failed repository calls are thrown and turned
 * into integer codes, and failed_ decides whether the import stops.
 */
#include "list_importer.h"

#include <unistd.h>

#include <filesystem>

#include "errors.h"
#include "hvfile/file_path.h"
#include "import_values.h"
#include "list_importer_steps.h"
#include "log.h"
#include "page_pipeline.h"
#include "settings.h"
#include "winbase.h"

namespace pagemill {

// Recovers the message number from the low 16 bits when the upper half is 0x8004 or 0xC004:
// 0x80042329 gives 0x2329 = 9001, which is kEntryNotFound. A system code such as E_POINTER
// (0x80004003) has another upper half and becomes kMsgUnknownError.
int32_t FailureCode(HRESULT hr) {
  uint32_t facility = uint32_t(hr) >> 16;
  if (facility == 0x8004u || facility == 0xC004u) return int32_t(uint32_t(hr) & 0xFFFFu);
  return kMsgUnknownError;
}

namespace {

// Bits of Run::settings, changed by ExistingStep and read by CreateListDocument. Both may be set
// at once (0x11); the new version bit is then tested first.
constexpr uint16_t kOverwrite = 0x01;
constexpr uint16_t kNewVersion = 0x10;
// Compared with the results of FailureCode and CodeOf, not with a raw HRESULT.
constexpr int32_t kEntryNotFound = 9001;
constexpr int32_t kObjectExists = 9002;

// Folds the ASCII letters a to z only, so accented letters have to match exactly. Used to tell
// whether a field block names the template that is already selected.
bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'a' && x <= L'z') x = wchar_t(x - 32);
    if (y >= L'a' && y <= L'z') y = wchar_t(y - 32);
    if (x != y) return false;
  }
  return true;
}

// List lines still carry their line feed, which must not end up in a name or a field value.
// "Main\n" gives "Main", and a blank line gives an empty string.
std::wstring UpToLineFeed(const std::wstring& line) {
  size_t lf = line.find(L'\n');
  return lf == std::wstring::npos ? line : line.substr(0, lf);
}

// A null BSTR stands for empty text. The text is taken by length, not up to the first null
// character.
std::wstring BstrText(const CComBSTR& b) { return b.m_str ? std::wstring(b.m_str, b.Length()) : std::wstring(); }

}  // namespace


// Lets go of the repository objects when the last reference to the importer goes.
void CListImporter::FinalRelease() { Dispose(); }

// ---- log and error string ----

void CListImporter::LogImportEvent(const wchar_t* action, const wchar_t* detail, int32_t code) {
  if (logLevel_ >= 1) {
    std::wstring line = FormatText(L"ListImport [%ls]", action);
    if (detail) line += L" " + std::wstring(detail);
    if (code != 0) line += FormatText(L" (error=%d)", code);
    log_ += line + L"\n";
  }
  if (logLevel_ >= 2) errors_ += (detail ? std::wstring(detail) : std::wstring()) + FormatText(L" [error=%d]\n", code);
}

// Unlike LogImportEvent this ignores the log level, so the text reaches ErrorString even with
// logging off.
void CListImporter::AddErrorLine(const std::wstring& text, int32_t code) {
  errors_ += code == 0 ? text + L"\n" : text + FormatText(L" (%d)\n", code);
}

void CListImporter::AddErrorCode(int32_t code) { errors_ += FormatText(L"%d\n", code); }

// ---- properties ----

namespace {
HRESULT GetFlag(VARIANT_BOOL* out, bool value) {
  if (!out) return E_INVALIDARG;
  *out = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}
HRESULT GetLong(LONG* out, int32_t value) {
  if (!out) return E_INVALIDARG;
  *out = value;
  return S_OK;
}
// Clears the output before anything can fail, so the caller holds either null or a valid pointer.
// The query adds the reference that the caller has to release. A property that holds no object
// yields E_POINTER.
HRESULT GetObject(IDispatch** out, IUnknown* object) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!object) return E_POINTER;
  return object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
}
// The interface query of the Folder and Volume puts: E_INVALIDARG for an
// object without the interface, a repository code as it stands, else 6000.
template <class I>
HRESULT QueryArgument(IDispatch* object, REFIID iid, CComPtr<I>& out) {
  // The old object is dropped before the new one is checked, so a refused put leaves the property
  // empty rather than at its former value.
  out.Release();
  if (!object) return E_INVALIDARG;
  HRESULT hr = object->QueryInterface(iid, reinterpret_cast<void**>(&out.p));
  if (SUCCEEDED(hr) && out) return S_OK;
  out.Release();
  if (hr == E_NOINTERFACE || SUCCEEDED(hr)) return E_INVALIDARG;
  return (uint32_t(hr) >> 16) == 0x8004u ? hr : MessageHresult(kMsgUnknownError);
}
}  // namespace

HRESULT CListImporter::get_Folder(IDispatch** pVal) { return GetObject(pVal, folder_); }
HRESULT CListImporter::put_Folder(IDispatch* newVal) {
  HRESULT hr = QueryArgument(newVal, IID_IHVFolder, folder_);
  if (FAILED(hr)) return hr;
  // The repository comes from the first folder that yields one. Later puts leave it alone until
  // Dispose releases it.
  if (!repository_) {
    CComPtr<IDispatch> db;
    if (SUCCEEDED(folder_->get_Database(&db)) && db) repository_ = CComQIPtr<IHVDatabase>(db);
  }
  return S_OK;
}
HRESULT CListImporter::get_ListFile(BSTR* pVal) {
  if (!pVal) return E_INVALIDARG;
  return StoreText(pVal, listFile_);
}
HRESULT CListImporter::put_ListFile(BSTR newVal) {
  listFile_ = TextOfBstr(newVal);
  // listFolder_ is derived from the path and has to change together with it.
  listFolder_ = ListFolderOf(listFile_);
  return S_OK;
}
HRESULT CListImporter::get_AutoDelete(VARIANT_BOOL* pVal) { return GetFlag(pVal, autoDelete_); }
HRESULT CListImporter::put_AutoDelete(VARIANT_BOOL newVal) {
  autoDelete_ = newVal != 0;
  return S_OK;
}
HRESULT CListImporter::get_Index(VARIANT_BOOL* pVal) { return GetFlag(pVal, index_); }
HRESULT CListImporter::put_Index(VARIANT_BOOL newVal) {
  index_ = newVal != 0;
  return S_OK;
}
HRESULT CListImporter::get_AutonameParseName(VARIANT_BOOL* pVal) { return GetFlag(pVal, parseNames_); }
HRESULT CListImporter::put_AutonameParseName(VARIANT_BOOL newVal) {
  parseNames_ = newVal != 0;
  return S_OK;
}
HRESULT CListImporter::get_AutonameCounter(LONG* pVal) { return GetLong(pVal, counter_); }
HRESULT CListImporter::put_AutonameCounter(LONG newVal) {
  counter_ = newVal;
  return S_OK;
}
HRESULT CListImporter::get_AutonameCounterLength(LONG* pVal) { return GetLong(pVal, counterLength_); }
HRESULT CListImporter::put_AutonameCounterLength(LONG newVal) {
  counterLength_ = newVal;
  return S_OK;
}
HRESULT CListImporter::get_Volume(IDispatch** pVal) { return GetObject(pVal, volume_); }
HRESULT CListImporter::put_Volume(IDispatch* newVal) { return QueryArgument(newVal, IID_IHVVolume, volume_); }
HRESULT CListImporter::get_LogImport(LONG* pVal) { return GetLong(pVal, logLevel_); }
HRESULT CListImporter::put_LogImport(LONG newVal) {
  logLevel_ = newVal;
  return S_OK;
}
HRESULT CListImporter::get_ImportBreak(LONG* pVal) { return GetLong(pVal, importBreak_); }
HRESULT CListImporter::put_ImportBreak(LONG newVal) {
  importBreak_ = newVal;
  return S_OK;
}
// RunImport does not clear this text when it starts, so the messages of one import stay in front
// of those of the next until Dispose is called.
HRESULT CListImporter::get_ErrorString(BSTR* pVal) {
  if (!pVal) return E_INVALIDARG;
  return StoreText(pVal, errors_);
}
HRESULT CListImporter::get_TruncateLongValues(VARIANT_BOOL* pVal) { return GetFlag(pVal, truncate_); }
HRESULT CListImporter::put_TruncateLongValues(VARIANT_BOOL newVal) {
  truncate_ = newVal != 0;
  return S_OK;
}

// Releases the held objects and clears the texts, values and cache. Flags and numbers such as the
// counter and the log level keep their values.
HRESULT CListImporter::Dispose() {
  listFile_.clear();
  listFolder_.clear();
  errors_.clear();
  log_.clear();
  repository_.Release();
  folder_.Release();
  volume_.Release();
  template_.Release();
  document_.Release();
  fieldValues_.clear();
  cache_.clear();
  return S_OK;
}

// ---- the referenced files ----

int CListImporter::ScanReferencedFiles(std::vector<std::wstring>* names) {
  // Uses the same line parser as the import itself, so the names reported are the ones an import
  // would open. A line the parser refuses yields false.
  return ReadReferencedFiles(
      listFile_,
      [&](const std::wstring& line, std::wstring* file) {
        std::wstring name, extension, mime;
        return ParseElectronicLine(line, file, &name, &extension, &mime) == 0;
      },
      names);
}

HRESULT CListImporter::AllReferencedFilesExist(VARIANT_BOOL* pVal) {
  if (!pVal) return E_INVALIDARG;
  std::vector<std::wstring> names;
  int code = ScanReferencedFiles(&names);
  // On a list that cannot be scanned the output is left unset, and only the returned code counts.
  if (code != 0) return MessageHresult(unsigned(code));
  *pVal = VARIANT_TRUE;
  // The first unreadable file settles the answer. A list that refers to no files counts as
  // complete.
  for (const std::wstring& n : names) {
    if (!IsReadableFile(n)) {
      *pVal = VARIANT_FALSE;
      break;
    }
  }
  return S_OK;
}

// Hands back a zero-based array of strings that the caller owns. The VARIANT is overwritten
// without being cleared, so it should come in empty.
HRESULT CListImporter::GetAllReferencedFiles(VARIANT* pVal) {
  if (!pVal) return E_INVALIDARG;
  std::vector<std::wstring> names;
  int code = ScanReferencedFiles(&names);
  if (code != 0) return MessageHresult(unsigned(code));
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, ULONG(names.size()));
  if (!array) return E_OUTOFMEMORY;
  for (LONG i = 0; i < LONG(names.size()); ++i) {
    BSTR b = SysAllocStringLen(names[size_t(i)].data(), UINT(names[size_t(i)].size()));
    if (!b) {
      SafeArrayDestroy(array);
      return E_OUTOFMEMORY;
    }
    // SafeArrayPutElement stores a copy of the string, so the local one is freed on success and
    // failure alike. Destroying the array frees the copies already stored in it.
    HRESULT hr = SafeArrayPutElement(array, &i, b);
    SysFreeString(b);
    if (FAILED(hr)) {
      SafeArrayDestroy(array);
      return hr;
    }
  }
  pVal->vt = VT_ARRAY | VT_BSTR;
  pVal->parray = array;
  return S_OK;
}

// ---- the driver ----

HRESULT CListImporter::ImportListFile() {
  Run run;
  // run_ points at a local variable, so it is valid only while RunImport is running and is reset
  // before this method returns.
  run_ = &run;
  int result = 0;
  // No exception may leave a COM method. Steps throw either a _com_error or a bare message number,
  // and both end up as a code that is turned into an HRESULT below.
  try {
    result = RunImport(run);
  } catch (const _com_error& e) {
    result = FailureCode(e.Error());
  } catch (int32_t code) {
    result = code;
  } catch (...) {
    result = kMsgUnknownError;
  }
  // Values read for this list must not reach the documents of the next one.
  fieldValues_.clear();
  run_ = nullptr;
  return result == 0 ? S_OK : MessageHresult(unsigned(result));
}

int CListImporter::RunImport(Run& run) {
  fieldValues_.clear();
  // The importer's own folder is the bottom of the stack. Folder lines push and pop above it.
  run.folders.assign(1, folder_);
  run.name = LoadMessage(kMsgUntitled);
  failed_ = false;
  cache_.clear();
  // State left over from an earlier import is reset here; a document still marked open would make
  // the first settings line fail.
  documentOpen_ = pagesImported_ = keepDocument_ = false;

  // A list that cannot be read in place is read from a copy in a private
  // folder of this import's own (removed when the import ends).
  run.openedPath = listFile_;
  run.reader = ListLineReader::Open(listFile_);
  if (!run.reader) {
    try {
      run.copyFolder = std::make_unique<PrivateTempFolder>(GetCacheDirectory());
      std::wstring copy = run.copyFolder->File(L"~import");
      std::error_code ec;
      if (std::filesystem::copy_file(hv::FileSystemPath(listFile_.c_str()), hv::FileSystemPath(copy.c_str()), ec)) {
        run.reader = ListLineReader::Open(copy);
        run.openedPath = copy;
      }
    } catch (const _com_error&) {
    }
    // Every way the copy can fail, thrown or returned, ends at this one check.
    if (!run.reader) return kMsgErrorOpeningFile;
  }
  // Replaces the untitled default with a name taken from the path, for a list that starts a
  // document without naming it.
  if (run.openedPath.find_first_of(L"\\/") != std::wstring::npos) run.name = FileNameOf(run.openedPath);

  if (!IsImportList(*run.reader)) {
    LogImportEvent(L"ImportList", L"Not an import list file.", 0);
    return kMsgNotImportList;
  }
  // Keeps the volume set by the caller, or picks the first writable one. The choice stays in
  // volume_ for later imports too, until a list line, the Volume property or Dispose changes it.
  volume_ = TargetVolume();
  if (!volume_) return kMsgNoVolume;
  VARIANT_BOOL readOnly = VARIANT_FALSE;
  RaiseIfFailed(volume_->get_ReadOnly(&readOnly));
  if (readOnly) return kMsgVolumeReadOnly;

  std::wstring line;
  // A last result of 1 stops the loop even when failed_ is not set, as can happen with a page
  // line. Other nonzero results let the import go on.
  while (run.lastResult != 1 && !failed_) {
    if (!ReadListLine(run, &line)) break;
    if (line[0] == L'\n') continue;
    DispatchLine(run, line);
  }

  int result = 0;
  if (!failed_ && documentOpen_) {
    // The last list has no ENDLIST: its document keeps what it got.
    WriteFieldValues(false);
    document_.Release();
    documentOpen_ = false;
    result = kMsgImportInterrupted;
  }
  if (failed_) {
    // A half-made document is removed from the repository. keepDocument_ protects one that was
    // there before, and an electronic one whose file step has already run.
    if (document_ && !keepDocument_) document_->Delete();
    document_.Release();
    documentOpen_ = false;
    // The caller gets the same interrupted code for every failed import; the code of the step
    // itself goes into the log here.
    LogImportEvent(L"Exiting", L"Importing Failed", run.lastResult);
    return kMsgImportInterrupted;
  }
  if (result == 0 && autoDelete_) {
    // The list's companion folder (batch.lst: batch), when it is empty.
    size_t dot = run.openedPath.rfind(L'.');
    size_t slash = run.openedPath.find_last_of(L"\\/");
    if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) {
      ::rmdir(hv::FileSystemPath(run.openedPath.substr(0, dot).c_str()).c_str());
    }
  }
  return result;
}

// Returns true only with a usable line in hand. The end of the list and an overlong line both give
// false, but the overlong one also sets failed_, so RunImport can tell the two apart.
bool CListImporter::ReadListLine(Run& run, std::wstring* line) {
  ListLineReader::Read r = run.reader->Next(line);
  if (r == ListLineReader::Read::kLine) return true;
  if (r == ListLineReader::Read::kOverlong) {
    AddErrorLine(FormatText(L"Line %d of the import list is longer than %d characters.", run.reader->LineNumber(),
                            int(kListLineLimit)),
                 0);
    run.lastResult = kMsgNotImportList;
    failed_ = true;
  }
  return false;
}

// Runs the step for one line and leaves its result in lastResult. For most settings lines only the
// result 1, meaning that a document is open, fails the import. Other codes, such as 11 for an
// unknown volume, are passed over and the next line is read.
void CListImporter::DispatchLine(Run& run, const std::wstring& line) {
  int r = 0;
  switch (ClassifyListLine(line)) {
    case kLineStartList:
      LogImportEvent(L"STARTLIST", nullptr, 0);
      r = CreateListDocument(run, false);
      if (r != 0) failed_ = true;
      run.inList = true;
      break;
    case kLineEndList:
      LogImportEvent(L"ENDLIST", nullptr, 0);
      // Gives 1 when no document is open, so an end of list without a start fails the import.
      r = WriteDocumentFields(run.batch);
      if (r != 0) {
        failed_ = true;
      } else if (!CacheCurrentDocument(run.electronic)) {
        AddErrorCode(kMsgOutOfMemory);
        failed_ = true;
      }
      // A failed end leaves the document current, for the failure to
      // delete unless it is one the list reused.
      if (!failed_) {
        document_.Release();
        keepDocument_ = false;
      }
      run.inList = false;
      break;
    case kLineDocument:
    case kLineBatch: {
      bool batch = ClassifyListLine(line) == kLineBatch;
      r = DocumentStep(line, &run.name);
      run.batch = batch;
      run.electronic = false;
      // A batch starts with no template and no values. The batch flag also keeps
      // CreateListDocument and the end of the list from writing fields.
      if (batch) {
        template_.Release();
        fieldValues_.clear();
      }
      if (r != 0) failed_ = true;
      break;
    }
    case kLineElectronic: {
      std::wstring file, extension, mime;
      r = ParseElectronicLine(line, &file, &run.name, &extension, &mime);
      run.inList = true;
      run.electronic = true;
      if (r != 0) {
        failed_ = true;
        break;
      }
      // Such a line is a whole document of its own: it is created, filled and closed within this
      // case, without start and end lines.
      r = CreateListDocument(run, true);
      if (r != 0) {
        failed_ = true;
        break;
      }
      r = StoreElectronicFile(file, mime, extension);
      // Called even when storing the file failed, because it also closes the document by resetting
      // documentOpen_. The file's error takes precedence over that of the fields.
      int fields = WriteDocumentFields(false);
      if (r == 0) r = fields;
      run.inList = false;
      // Set before the result is checked, so a failed file or field step leaves the document in
      // the repository.
      keepDocument_ = true;
      if (r != 0) {
        failed_ = true;
        break;
      }
      if (!CacheCurrentDocument(false)) {
        AddErrorCode(kMsgOutOfMemory);
        failed_ = true;
      }
      document_.Release();
      break;
    }
    case kLineStartFields:
      r = ReadFieldBlock(run);
      // With 7 there is no usable template, so values must not linger. Codes 2 and 10 mean the
      // list ended early, and what was read up to then is kept.
      if (r == 1 || r == 7) fieldValues_.clear();
      // Inside an open list the block is refused like every other
      // settings line, and the import fails.
      if (r == 1) failed_ = true;
      break;
    case kLineFolders:
      r = ILFolders(run, line);
      if (r == 1) {
        failed_ = true;
      } else if (r != 0) {
        // The folder stack is unchanged after a failure, so the documents that follow go into the
        // folder that was current before.
        LogImportEvent(L"ILFolders", nullptr, r);
      }
      break;
    case kLineVolume:
      r = VolumeStep(line);
      if (r == 1) failed_ = true;
      break;
    case kLineIndex:
      r = IndexStep(line);
      if (r == 1) failed_ = true;
      break;
    case kLineExisting:
      r = ExistingStep(line, &run.settings);
      if (r == 1) failed_ = true;
      break;
    case kLineTemplateDialog:
      r = TemplateDialogStep(line);
      if (r == 1) failed_ = true;
      break;
    case kLineBriefcase:
      r = BriefcaseStep(line);
      if (r == 1) failed_ = true;
      break;
    case kLineRename:
      r = RenameStep(run, line);
      if (r == 1) failed_ = true;
      break;
    case kLineComment:
      // Comments are skipped, inside a list too.
      break;
    default:
      // Any line not recognized is taken as a page line, but only inside a list. Outside one it is
      // ignored with result 0.
      if (run.inList) r = ILImportFiles(run, line);
      break;
  }
  run.lastResult = r;
}

// ---- documents ----

CComPtr<IHVVolume> CListImporter::TargetVolume() {
  if (volume_) return volume_;
  if (!repository_) return nullptr;
  try {
    CComPtr<IDispatch> list;
    if (FAILED(repository_->GetWritableVolumes(&list)) || !list) return nullptr;
    CComQIPtr<IHVCollection> volumes(list);
    LONG count = 0;
    if (!volumes || FAILED(volumes->get_Count(&count)) || count < 1) return nullptr;
    CComVariant item;
    // Repository collections count from 1, so this is the first writable volume.
    if (FAILED(volumes->get_Item(1, &item))) return nullptr;
    // Going through the raw pointer makes the returned CComPtr add its own reference before the
    // temporary releases its one.
    if (item.vt == VT_DISPATCH && item.pdispVal) return CComQIPtr<IHVVolume>(item.pdispVal).p;
  } catch (...) {
  }
  return nullptr;
}

// Throws when the lookup fails, a missing entry included; FindIfAny turns that one case into null.
// An entry of the wrong type gives null unless anyType is set.
CComPtr<IHVEntry> CListImporter::FindEntryInFolder(IHVFolder* folder, const std::wstring& name, Entry_Type type,
                                                   bool anyType) {
  if (!folder) RaiseIfFailed(E_POINTER);
  CComPtr<IDispatch> dbObject;
  RaiseIfFailed(folder->get_Database(&dbObject));
  CComQIPtr<IHVDatabase> db(dbObject);
  if (!db) RaiseIfFailed(E_NOINTERFACE);
  CComPtr<IDispatch> found;
  RaiseIfFailed(db->GetEntryByNameAndParent(CComBSTR(name.c_str()), folder, &found));
  CComQIPtr<IHVEntry> entry(found);
  if (!entry) RaiseIfFailed(E_NOINTERFACE);
  if (!anyType) {
    Entry_Type actual{};
    RaiseIfFailed(entry->get_EntryType(&actual));
    if (actual != type) return nullptr;
  }
  LONG id = 0;
  RaiseIfFailed(entry->get_ID(&id));
  // Prefers the object this import already holds for the same ID, so that later changes go to that
  // instance and not to a second one for the same entry.
  for (const CComPtr<IHVEntry>& cached : cache_) {
    LONG cachedId = 0;
    if (cached && SUCCEEDED(cached->get_ID(&cachedId)) && cachedId == id) return cached;
  }
  return CComPtr<IHVEntry>(entry.p);
}

namespace {
// FindEntryInFolder where a missing entry is no failure.
template <class Find>
CComPtr<IHVEntry> FindIfAny(Find&& find) {
  try {
    return find();
  } catch (const _com_error& e) {
    // Only 9001 counts as absent. Other errors go on to the caller, so that a failed lookup is not
    // taken for a free name.
    if (FailureCode(e.Error()) == kEntryNotFound) return nullptr;
    throw;
  }
}
}  // namespace

// Supplies the values that tokens in names and field texts may ask for. The ID, name and user are
// fetched from the entry only when a token needs them, and each callback returns false if the
// entry or a call on it fails.
bool CListImporter::ExpandTokens(IUnknown* entry, const std::wstring& pattern, size_t outSize, std::wstring* out) {
  CComQIPtr<IHVEntry> e(entry);
  NameTokenContext context;
  context.parse = parseNames_;
  // Passed by address, so a change made during expansion carries over to later names and shows in
  // the AutonameCounter property.
  context.counter = &counter_;
  context.counterLength = counterLength_;
  context.id = [&](long* id) {
    LONG value = 0;
    if (!e || FAILED(e->get_ID(&value))) return false;
    *id = value;
    return true;
  };
  context.name = [&](std::wstring* name) {
    CComBSTR value;
    if (!e || FAILED(e->get_Name(&value))) return false;
    *name = BstrText(value);
    return true;
  };
  context.user = [&](std::wstring* user) {
    if (!e) return false;
    CComPtr<IDispatch> dbObject, connectionObject;
    if (FAILED(e->get_Database(&dbObject)) || !dbObject) return false;
    CComQIPtr<IHVDatabase> db(dbObject);
    if (!db || FAILED(db->get_CurrentConnection(&connectionObject)) || !connectionObject) return false;
    CComQIPtr<IHVConnection> connection(connectionObject);
    CComBSTR value;
    if (!connection || FAILED(connection->get_UserName(&value))) return false;
    *user = BstrText(value);
    return true;
  };
  context.now = [] {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    return t;
  };
  context.intl = ReadIntlSettings;
  return ExpandNameTokens(pattern, outSize, context, out);
}

// Makes or reopens the document that the following lines work on. Returns 0 on success, 1 if a
// document is already open, 4 without a name, 5 when a repository step fails and 10 when the field
// values cannot be written. Except with 1, documentOpen_ is still false after a failure.
int CListImporter::CreateListDocument(Run& run, bool electronic) {
  run.pagePosition = 0;
  keepDocument_ = false;
  if (documentOpen_) return 1;
  if (run.name.empty()) return 4;
  // A volume line that named something unusable can leave volume_ empty, and the default is then
  // chosen again.
  if (!volume_) volume_ = TargetVolume();
  uint16_t settings = run.settings;
  // A list that follows an electronic line, with no document line between them, reopens that
  // document by its name and adds to it. The new version bit, tested first below, still wins.
  if (!electronic && run.electronic) settings |= kOverwrite;
  IHVFolder* folder = run.Top();

  bool createNew = true;
  CComPtr<IHVDocument> existing;
  int32_t pending = 0;
  if (settings & kNewVersion) {
    // The new version takes over the template and values of the document it follows, in place of
    // those read from a field block. With no document of that name, existing stays null and a
    // plain new one is made. An error is held in pending and reported after the create step.
    pending = CodeOf([&] {
      CComPtr<IHVEntry> entry = FindIfAny([&] { return FindEntryInFolder(folder, run.name, ENTRY_TYPE_DOCUMENT, false); });
      existing = CComQIPtr<IHVDocument>(entry).p;
      if (!existing) return;
      CComPtr<IDispatch> fdObject, templ;
      RaiseIfFailed(existing->get_FieldData(&fdObject));
      CComQIPtr<IHVFieldData> fd(fdObject);
      if (!fd) RaiseIfFailed(E_NOINTERFACE);
      RaiseIfFailed(fd->get_Template(&templ));
      template_ = CComQIPtr<IHVTemplate>(templ).p;
      fieldValues_.clear();
      LONG count = 0;
      RaiseIfFailed(fd->get_FieldCount(&count));
      for (LONG i = 1; i <= count; ++i) {
        CComBSTR value;
        RaiseIfFailed(fd->get_FieldByIndexAsString(i, &value));
        fieldValues_.push_back(BstrText(value));
      }
    });
  } else if (settings & kOverwrite) {
    if (!(electronic && document_)) {
      CComPtr<IHVEntry> entry;
      // The code is dropped on purpose of the flow: a lookup that fails is treated like no match,
      // and a new document is created.
      CodeOf([&] { entry = FindIfAny([&] { return FindEntryInFolder(folder, run.name, ENTRY_TYPE_DOCUMENT, false); }); });
      document_ = CComQIPtr<IHVDocument>(entry).p;
    }
    if (document_) {
      document_->LockObject(LOCK_TYPE_WRITE);
      // Without this RunImport would delete the reused document, with its old content, if a later
      // step failed.
      keepDocument_ = true;
      createNew = false;
    }
  }
  if (document_ && !electronic) {
    int32_t code = CodeOf([&] {
      CComPtr<IDispatch> pagesObject;
      RaiseIfFailed(document_->get_Pages(&pagesObject));
      CComQIPtr<IHVDocumentPages> pages(pagesObject);
      LONG count = 0;
      if (pages) RaiseIfFailed(pages->get_Count(&count));
      // Pages are counted on from those already there: a reused document with 3 pages starts at 3,
      // a new one at 0.
      run.pagePosition = count;
    });
    if (code != 0) {
      AddErrorCode(code);
      return 5;
    }
  }
  if (createNew) {
    int32_t failure = CodeOf([&] {
      CComPtr<IHVDocument> doc;
      RaiseIfFailed(doc.CoCreateInstance(L"repoclient.Document", nullptr, CLSCTX_INPROC_SERVER));
      CComQIPtr<IDispatch> folderObject(folder);
      CComQIPtr<IDispatch> volumeObject(volume_);
      RaiseIfFailed(doc->Create(CComBSTR(run.name.c_str()), folderObject, volumeObject, VARIANT_TRUE));
      document_ = doc;
      CComBSTR name;
      // The name is read back because the repository may have stored another one than was asked
      // for, and later lookups go by run.name.
      RaiseIfFailed(doc->get_Name(&name));
      run.name = BstrText(name);
    });
    if (failure == 0 && !run.batch) {
      // A failure here returns with document_ still set, which lets RunImport delete the new
      // document.
      if (int r = WriteFieldValues(true); r != 0) return r;
    }
    if (failure != 0 && pending == 0) pending = failure;
    if (pending != 0) {
      AddErrorCode(pending);
      LogImportEvent(L"ILNewDocument", L"HVDocumentCreateElectronicDoc", pending);
      document_.Release();
      return 5;
    }
    std::wstring expanded;
    // Tokens in the name can be expanded only now, since the ID and name they may ask for come
    // from a document that exists. If the rename fails, the document keeps its first name and the
    // import goes on.
    if (ExpandTokens(document_, run.name, 256, &expanded) && expanded != run.name) {
      if (RenameEntry(document_, expanded) == 0) run.name = expanded;
    }
  }
  if (existing) {
    int32_t code = CodeOf([&] {
      CComPtr<IDispatch> oldData, newData, group;
      RaiseIfFailed(existing->get_VersionData(&oldData));
      RaiseIfFailed(document_->get_VersionData(&newData));
      CComQIPtr<IHVVersionData> oldVersion(oldData), newVersion(newData);
      if (!oldVersion || !newVersion) RaiseIfFailed(E_NOINTERFACE);
      RaiseIfFailed(oldVersion->get_VersionGroup(&group));
      // A document that never had versions gets a group of its own first, which the new one then
      // joins. If the group's last member has version 3, the new document gets 4.
      if (!group) RaiseIfFailed(oldVersion->AddToNewVersionGroup(&group));
      CComQIPtr<IHVVersionGroup> versionGroup(group);
      if (!versionGroup) RaiseIfFailed(E_NOINTERFACE);
      RaiseIfFailed(newVersion->put_VersionGroup(group));
      RaiseIfFailed(newVersion->put_Version(LatestVersionNumber(versionGroup) + 1));
      RaiseIfFailed(newVersion->Update());
    });
    // The new document is still current, so RunImport deletes it after this failure. The older one
    // is not touched by that, because it is held only in existing.
    if (code != 0) {
      CComBSTR oldName;
      existing->get_Name(&oldName);
      std::wstring text = LoadMessage(kMsgNewVersionFailed);
      size_t at = text.find(L"%1");
      if (at != std::wstring::npos) text.replace(at, 2, BstrText(oldName));
      AddErrorLine(text, code);
      return 5;
    }
  }
  // Set last, after every step that can fail. From here on settings lines are refused until the
  // document is closed.
  documentOpen_ = true;
  pagesImported_ = false;
  return 0;
}

// Takes the number of the group's last member, so it relies on the members being in version order
// and on the group not being empty. Throws on failure and has to be called inside CodeOf.
int32_t CListImporter::LatestVersionNumber(IHVVersionGroup* group) {
  LONG n = 0;
  RaiseIfFailed(group->get_Count(&n));
  CComPtr<IDispatch> member, data;
  RaiseIfFailed(group->get_Item(n, &member));
  CComQIPtr<IHVDocument> document(member);
  if (!document) RaiseIfFailed(E_NOINTERFACE);
  RaiseIfFailed(document->get_VersionData(&data));
  CComQIPtr<IHVVersionData> version(data);
  if (!version) RaiseIfFailed(E_NOINTERFACE);
  LONG number = 0;
  RaiseIfFailed(version->get_Version(&number));
  return number;
}

// The new name is set and then saved by Update. An entry that is null or of the wrong kind gives a
// nonzero code instead of a throw.
int32_t CListImporter::RenameEntry(IUnknown* entry, const std::wstring& name) {
  return CodeOf([&] {
    CComQIPtr<IHVEntry> e(entry);
    if (!e) RaiseIfFailed(E_NOINTERFACE);
    RaiseIfFailed(e->put_Name(CComBSTR(name.c_str())));
    RaiseIfFailed(e->Update());
  });
}

// A text that cannot be expanded becomes empty rather than keeping its raw tokens.
// WriteDocumentFields then leaves that field as it is.
std::wstring CListImporter::FieldValueText(const std::wstring& value, size_t outSize) {
  std::wstring expanded;
  return ExpandTokens(document_, value, outSize, &expanded) ? expanded : std::wstring();
}

// Writes values by position: values[0] goes to field 1, and the shorter of the two lists ends the
// loop. With skipEmpty an empty value leaves its field alone; without it the field is overwritten
// with empty text. Throws on failure.
void CListImporter::StoreFieldValues(const std::vector<std::wstring>& values, bool skipEmpty) {
  CComPtr<IDispatch> fdObject;
  RaiseIfFailed(document_->get_FieldData(&fdObject));
  CComQIPtr<IHVFieldData> fd(fdObject);
  if (!fd) RaiseIfFailed(E_NOINTERFACE);
  CComQIPtr<IDispatch> templ(template_);
  // Also done when no template is selected. The loop is then skipped and only the template setting
  // is saved.
  RaiseIfFailed(fd->put_Template(templ));
  if (template_) {
    for (LONG i = 1;; ++i) {
      LONG count = 0;
      RaiseIfFailed(template_->get_Count(&count));
      if (i > count || size_t(i) > values.size()) break;
      std::wstring value = values[size_t(i - 1)];
      if (skipEmpty && value.empty()) continue;
      if (truncate_) {
        CComPtr<IDispatch> fieldObject;
        RaiseIfFailed(template_->get_Item(i, &fieldObject));
        CComQIPtr<IHVTemplateField> field(fieldObject);
        Field_Type type{};
        LONG size = 0;
        // Only text fields are cut, as numbers or dates would change their meaning. With a size of
        // 4, "abcdef" is stored as "abcd".
        if (field && SUCCEEDED(field->get_Type(&type)) && type == FIELD_TYPE_STRING &&
            SUCCEEDED(field->get_Size(&size)) && size >= 0 && value.size() > size_t(size)) {
          value.resize(size_t(size));
        }
      }
      RaiseIfFailed(fd->put_FieldByIndex(i, CComVariant(value.c_str())));
    }
  }
  RaiseIfFailed(fd->Update());
}

// Writes the current values into the document, with the template's defaults in place of empty ones
// if asked. Returns 0, or 10 after adding the error code to ErrorString.
int CListImporter::WriteFieldValues(bool withDefaults) {
  int32_t code = CodeOf([&] {
    if (!document_) RaiseIfFailed(E_POINTER);
    // Works on a copy. Defaults and expanded tokens of one document must not become the values of
    // the next, which expands the tokens afresh.
    std::vector<std::wstring> values = fieldValues_;
    if (withDefaults && template_) {
      LONG count = 0;
      RaiseIfFailed(template_->get_Count(&count));
      for (LONG i = 1; i <= count; ++i) {
        // The block may have given fewer values than the template has fields, so the list grows
        // until each field has a place for its default.
        if (values.size() < size_t(i)) values.resize(size_t(i));
        std::wstring& value = values[size_t(i - 1)];
        if (value.empty()) {
          CComPtr<IDispatch> fieldObject;
          RaiseIfFailed(template_->get_Item(i, &fieldObject));
          CComQIPtr<IHVTemplateField> field(fieldObject);
          CComVariant def;
          if (field && SUCCEEDED(field->get_Default(&def)) && def.vt != VT_EMPTY && def.vt != VT_NULL &&
              SUCCEEDED(def.ChangeType(VT_BSTR)) && def.bstrVal) {
            value = def.bstrVal;
          }
        }
      }
    }
    // Each value's tokens are expanded once: a "$$" written as "$" stays.
    for (std::wstring& value : values) {
      // The size limit grows with the text when defaults are filled in: a value of 10 characters
      // gets 2 * 10 + 41 = 61. Otherwise it is a fixed 4002.
      if (!value.empty()) value = FieldValueText(value, withDefaults ? 2 * value.size() + 41 : 4002);
    }
    StoreFieldValues(values, false);
  });
  if (code == 0) return 0;
  AddErrorCode(code);
  return 10;
}

// Closes the open document. Its fields are written here only if no pages were imported into it,
// there are values and it is no batch. Returns 1 if nothing was open and 10 if the write failed;
// after a failure document_ stays set, so that RunImport can decide whether to delete it.
int CListImporter::WriteDocumentFields(bool batch) {
  if (!documentOpen_) return 1;
  int result = 0;
  if (!pagesImported_ && !fieldValues_.empty() && !batch) {
    int32_t code = CodeOf([&] {
      std::vector<std::wstring> values;
      for (const std::wstring& v : fieldValues_) values.push_back(FieldValueText(v, 4002));
      // An empty value keeps what the document has (the template's default
      // given when it was made).
      StoreFieldValues(values, true);
    });
    // A field write that fails is reported and fails the document rather
    // than leave it without its values unnoticed.
    if (code != 0) {
      AddErrorCode(code);
      result = 10;
    }
  }
  documentOpen_ = false;
  return result;
}

// Keeps the finished document for FindEntryInFolder until the next import or Dispose. False means
// it could not be added, which callers report as out of memory.
bool CListImporter::CacheCurrentDocument(bool replaceLast) {
  try {
    // A list that follows an electronic line takes the place of the entry that line added, so one
    // document does not appear twice.
    if (replaceLast && !cache_.empty()) cache_.pop_back();
    cache_.push_back(CComQIPtr<IHVEntry>(document_).p);
    return true;
  } catch (...) {
    return false;
  }
}

// Reads the template name and then one line per field, straight from the list, so that
// DispatchLine goes on behind the block. Returns 1 if a document is open, 7 without a name or
// template, 2 if the list ends before the first value and 10 if it ends among the values.
int CListImporter::ReadFieldBlock(Run& run) {
  if (documentOpen_) return 1;
  fieldValues_.clear();
  std::wstring line;
  // The next line that is no comment; false at the end of the list.
  auto next = [&]() {
    while (ReadListLine(run, &line)) {
      if (line[0] != L';') return true;
    }
    return false;
  };
  int32_t result = 0;
  int32_t code = CodeOf([&] {
    bool got = next();
    std::wstring name = got ? UpToLineFeed(line) : std::wstring();
    if (name.empty()) {
      result = 7;
      return;
    }
    CComBSTR current;
    // A template that is already selected under this name is kept, which saves a lookup in the
    // repository.
    if (!(template_ && SUCCEEDED(template_->get_Name(&current)) && EqualNoCase(BstrText(current), name))) {
      if (SelectTemplate(name) != 0) {
        result = 7;
        return;
      }
    }
    if (!next() || run.reader->AtEnd()) {
      result = 2;
      return;
    }
    LONG count = 0;
    RaiseIfFailed(template_->get_Count(&count));
    // Each pass stores a line and reads the next, so one line more than the values is consumed.
    // With two fields and the lines A, B, ENDFIELDS, both values are stored and the end line is
    // read before i reaches 3. With fewer values the end line stops the loop early; it has to
    // match exactly, line feed included.
    for (LONG i = 1; i <= count && line != L"ENDFIELDS\n"; ++i) {
      fieldValues_.push_back(UpToLineFeed(line));
      if (!next() || run.reader->AtEnd()) {
        result = 10;
        return;
      }
    }
  });
  // An error thrown midway counts as 7, which makes DispatchLine discard the values read so far.
  return code != 0 ? 7 : result;
}

// Selects the named template, or the repository's first one if the name is empty or not found. A
// misspelled name therefore does not fail; kMsgNoTemplate is returned only when no template can be
// had at all.
int CListImporter::SelectTemplate(const std::wstring& name) {
  template_.Release();
  fieldValues_.clear();
  if (!repository_) return kMsgNoTemplate;
  if (!name.empty()) {
    CComPtr<IDispatch> found;
    if (SUCCEEDED(repository_->GetTemplateByName(CComBSTR(name.c_str()), &found)) && found) {
      template_ = CComQIPtr<IHVTemplate>(found).p;
      if (template_) return 0;
    }
  }
  CComPtr<IDispatch> all;
  if (FAILED(repository_->GetAllTemplates(&all)) || !all) return kMsgNoTemplate;
  CComQIPtr<IHVCollection> templates(all);
  LONG count = 0;
  if (!templates || FAILED(templates->get_Count(&count)) || count < 1) return kMsgNoTemplate;
  CComVariant item;
  if (FAILED(templates->get_Item(1, &item)) || item.vt != VT_DISPATCH || !item.pdispVal) return kMsgNoTemplate;
  template_ = CComQIPtr<IHVTemplate>(item.pdispVal).p;
  return template_ ? 0 : kMsgNoTemplate;
}

// ---- settings lines ----

int CListImporter::DocumentStep(const std::wstring& line, std::wstring* name) {
  *name = ExtractParenthesized(line);
  // The caller fails the import on any nonzero result, so an empty name is as fatal here as an
  // open document.
  if (documentOpen_ || name->empty()) return 1;
  LogImportEvent(L"DOCUMENTNAME", name->c_str(), 0);
  return 0;
}

int CListImporter::IndexStep(const std::wstring& line) {
  if (documentOpen_) return 1;
  size_t open = line.rfind(L'(');
  if (open == std::wstring::npos) return 12;
  size_t at = line.find_first_not_of(L' ', open + 1);
  if (at != std::wstring::npos) {
    // Blanks before the digit are skipped, and anything but 1 or 0 keeps the setting. The value
    // goes into the Index property itself and so outlasts this import.
    if (line[at] == L'1') index_ = true;
    if (line[at] == L'0') index_ = false;
  }
  return 0;
}

int CListImporter::ExistingStep(const std::wstring& line, uint16_t* settings) {
  if (documentOpen_) return 1;
  size_t open = line.rfind(L'(');
  if (open == std::wstring::npos) return 13;
  // The digit must follow the parenthesis directly. These settings live in the Run and end with
  // the import.
  wchar_t c = open + 1 < line.size() ? line[open + 1] : L'\0';
  if (LineBegins(line, L"OVERWRITE")) {
    if (c == L'1') *settings = uint16_t(*settings | kOverwrite);
    if (c == L'0') *settings = uint16_t(*settings & ~kOverwrite);
  } else if (LineBegins(line, L"VERSION")) {
    *settings = c == L'1' ? uint16_t(*settings | kNewVersion) : uint16_t(*settings & ~kNewVersion);
  }
  return 0;
}

int CListImporter::TemplateDialogStep(const std::wstring& line) {
  if (documentOpen_) return 1;
  std::wstring argument = TrimListValue(ExtractParenthesized(line));
  if (argument.empty()) return 12;
  // Only the first character counts; a text that starts with neither 1 nor 0 gives -1.
  templateDialog_ = argument[0] == L'1' ? 1 : argument[0] == L'0' ? 0 : -1;
  return 0;
}

int CListImporter::VolumeStep(const std::wstring& line) {
  if (documentOpen_) return 1;
  std::wstring name = ExtractParenthesized(line);
  // An empty name keeps the current volume. A name that is not found keeps it too, but returns 11.
  if (name.empty()) return 0;
  if (!repository_) return 11;
  CComPtr<IDispatch> found;
  if (FAILED(repository_->GetVolumeByName(CComBSTR(name.c_str()), &found)) || !found) return 11;
  volume_ = CComQIPtr<IHVVolume>(found).p;
  if (!volume_) return 11;
  VARIANT_BOOL readOnly = VARIANT_FALSE;
  if (FAILED(volume_->get_ReadOnly(&readOnly))) return 11;
  return readOnly ? kMsgVolumeReadOnly : 0;
}

int CListImporter::RenameStep(Run& run, const std::wstring& line) {
  if (documentOpen_) return 1;
  size_t open = line.find(L'(');
  if (open == std::wstring::npos) return 9;
  int32_t at = int32_t(open + 1);
  std::wstring oldName, newName;
  try {
    oldName = TrimListValue(NextListField(line, &at));
    // NextListField moves the position on, so the old name has to be read first. If parsing
    // throws, the missing name stays empty and the line is refused with 9.
    if (MoreListFields(line, at)) newName = TrimListValue(NextListField(line, &at));
  } catch (const _com_error&) {
  }
  if (oldName.empty() || newName.empty()) return 9;
  // The result is dropped: a rename that fails is logged by RenameDoc and does not stop the
  // import.
  RenameDoc(oldName, newName, run.Top());
  return 0;
}

int CListImporter::RenameDoc(const std::wstring& oldName, const std::wstring& newName, IHVFolder* folder) {
  if (oldName == newName) return 0;
  int32_t code = CodeOf([&] {
    // Called without FindIfAny, so that a missing entry arrives as 9001 and gets its own message
    // below. Any type of entry is accepted.
    CComPtr<IHVEntry> entry = FindEntryInFolder(folder, oldName, ENTRY_TYPE_DOCUMENT, true);
    if (int32_t r = RenameEntry(entry, newName); r != 0) throw r;
  });
  if (code != 0) {
    std::wstring detail = code == kEntryNotFound
                              ? FormatText(L"'%ls' not found in current folder.", oldName.c_str())
                              : FormatText(L"Renaming '%ls' to '%ls' failed.", oldName.c_str(), newName.c_str());
    LogImportEvent(L"RenameDoc", detail.c_str(), code);
  }
  return code;
}

// ---- folders ----

int CListImporter::ILFolders(Run& run, const std::wstring& line) {
  if (documentOpen_) return 1;
  std::wstring name = ExtractParenthesized(line);
  if (name.empty()) {
    FolderLevelUp(run);
    return 0;
  }
  return FolderLevelDown(run, name) == 0 ? 0 : 8;
}

int CListImporter::FolderLevelUp(Run& run) {
  // The bottom folder is never popped, so going up too often is harmless to the stack and there is
  // still a current folder.
  if (run.folders.size() >= 2) run.folders.pop_back();
  return 0;
}

// Enters the named folder below the current one and creates it if needed. The stack grows only on
// success, so a failure leaves the current folder as it was.
int CListImporter::FolderLevelDown(Run& run, const std::wstring& name) {
  IHVFolder* top = run.Top();
  auto lookUp = [&]() -> CComPtr<IHVFolder> {
    CComPtr<IHVEntry> entry = FindIfAny([&] { return FindEntryInFolder(top, name, ENTRY_TYPE_FOLDER, true); });
    // An entry of this name that is not a folder fails the interface query and gives null, just
    // like a missing one.
    return CComQIPtr<IHVFolder>(entry).p;
  };
  auto create = [&](bool autoRename) {
    CComPtr<IHVFolder> folder;
    RaiseIfFailed(folder.CoCreateInstance(L"repoclient.Folder", nullptr, CLSCTX_INPROC_SERVER));
    CComQIPtr<IDispatch> parent(top);
    RaiseIfFailed(folder->Create(CComBSTR(name.c_str()), parent, autoRename ? VARIANT_TRUE : VARIANT_FALSE));
    return folder;
  };
  CComPtr<IHVFolder> entered;
  int32_t code = CodeOf([&] {
    entered = lookUp();
    if (!entered) entered = create(false);
  });
  // The name is taken although no folder was found. Either the folder has appeared since the first
  // lookup, and the second one finds it, or the name belongs to another kind of entry, and a
  // folder is created with automatic renaming.
  if (code == kObjectExists) {
    code = CodeOf([&] { entered = lookUp(); });
    if (code == 0 && !entered) {
      code = CodeOf([&] {
        entered = create(true);
        CComBSTR actual;
        RaiseIfFailed(entered->get_Name(&actual));
        std::wstring expanded;
        if (ExpandTokens(entered, BstrText(actual), 256, &expanded) && expanded != BstrText(actual)) {
          // The result is ignored, since the folder can be used under either name.
          RenameEntry(entered, expanded);
        }
      });
    }
  }
  if (code == 0 && entered) {
    run.folders.push_back(entered);
  } else if (code != 0) {
    AddErrorCode(code);
  }
  LogImportEvent(L"FolderLevelDown", nullptr, code);
  return code;
}

}  // namespace pagemill
