// The electronic file of the importer's document, from a file or from
// memory: extension and MIME type committed first, then the bytes through
// one opening of the file's write stream, in blocks of 131,072 bytes with
// a PageImported event after each.
//
// An upload is completed (Close) only when every byte went: a file that
// cannot be read to its end, or a block that could not be handed to the
// stream, fails the import and leaves the stored file as it was.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "document_importer.h"
#include "errors.h"
#include "hvfile/file_path.h"
#include "import_values.h"
#include "log.h"
#include "winreg.h"

namespace pagemill {

namespace {


constexpr size_t kBlock = 131072;
constexpr wchar_t kDefaultMimeType[] = L"application/octet-stream";

class BinaryFile {
 public:
  explicit BinaryFile(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}
  ~BinaryFile() {
    if (file_) std::fclose(file_);
  }
  BinaryFile(const BinaryFile&) = delete;
  BinaryFile& operator=(const BinaryFile&) = delete;
  FILE* get() const { return file_; }

 private:
  FILE* file_;
};

CComPtr<IHVElectFileWriteStream> OpenWriteStream(IHVElectFile* file, LONGLONG size) {
  CComPtr<IDispatch> streamObject;
  RaiseIfFailed(file->get_WriteStream(&streamObject));
  CComQIPtr<IHVElectFileWriteStream> stream(streamObject);
  if (!stream) RaiseIfFailed(E_POINTER);
  RaiseIfFailed(stream->Open(size));
  return stream;
}

// Hands one block to the stream; a block that did not all go fails the
// import before the upload is completed.
void WriteBlock(IHVElectFileWriteStream* stream, const uint8_t* bytes, size_t count) {
  CComQIPtr<IHVWriteStream> writer(stream);
  if (WriteStreamChunks(writer, bytes, count) != 0) {
    RaiseWithDescription(MessageHresult(kMsgOutOfMemory), LoadMessage(kMsgOutOfMemory));
  }
}

}  // namespace

std::wstring CDocumentImporter::GetFileExtension(const std::wstring& fileName) {
  size_t name = fileName.find_last_of(L"\\/");
  name = name == std::wstring::npos ? 0 : name + 1;
  size_t dot = fileName.rfind(L'.');
  if (dot == std::wstring::npos || dot < name) return std::wstring();
  return fileName.substr(dot);
}

LONG CDocumentImporter::GetMimeType(const wchar_t* fileName, std::wstring* out) {
  if (!fileName) return ERROR_INVALID_DATA;
  std::wstring extension = GetFileExtension(fileName);
  if (extension.size() > 255) return ERROR_OUTOFMEMORY;
  LONG code = ERROR_PATH_NOT_FOUND;
  if (!extension.empty()) {
    HKEY key = nullptr;
    code = RegOpenKeyExW(HKEY_CLASSES_ROOT, extension.c_str(), 0, KEY_READ, &key);
    if (code == ERROR_SUCCESS) {
      DWORD type = 0, size = 0;
      code = RegQueryValueExW(key, L"Content Type", nullptr, &type, nullptr, &size);
      if (code == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) code = ERROR_INVALID_DATA;
      if (code == ERROR_SUCCESS) {
        std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, L'\0');
        DWORD bytes = DWORD(value.size() * sizeof(wchar_t));
        code = RegQueryValueExW(key, L"Content Type", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes);
        if (code == ERROR_SUCCESS) {
          *out = std::wstring(value.data());
          RegCloseKey(key);
          return ERROR_SUCCESS;
        }
      }
      RegCloseKey(key);
    }
  }
  *out = kDefaultMimeType;
  return code;
}

void CDocumentImporter::SetElectronicFileInfo(IHVElectFile* file, const std::wstring& fileName) {
  RaiseIfFailed(file->LockObject(LOCK_TYPE_WRITE));
  std::wstring extension = GetFileExtension(fileName);
  if (extension.empty()) return;
  std::wstring mime = kDefaultMimeType;
  GetMimeType(fileName.c_str(), &mime);
  extension.erase(0, 1);
  RaiseIfFailed(file->put_Extension(CComBSTR(extension.c_str())));
  RaiseIfFailed(file->put_MimeType(CComBSTR(mime.c_str())));
  RaiseIfFailed(file->Update());
}

CComPtr<IHVElectFile> CDocumentImporter::TargetElectronicFile() {
  CComPtr<IDispatch> documentObject;
  RaiseIfFailed(pages_->get_Document(&documentObject));
  CComQIPtr<IHVDocument> document(documentObject);
  if (!document) RaiseIfFailed(E_POINTER);
  CComPtr<IDispatch> fileObject;
  RaiseIfFailed(document->get_ElectFile(&fileObject));
  CComQIPtr<IHVElectFile> file(fileObject);
  if (!file) RaiseIfFailed(E_POINTER);
  return file;
}

HRESULT CDocumentImporter::ImportElectronicFile(BSTR FileName) {
  return RunReported(kImporterReporting, [&]() -> HRESULT {
    RequirePages();
    std::wstring path = TextOfBstr(FileName);
    if (!IsReadableFile(path)) {
      LogLine(kLogCritical, 0, L"The specified file does not exist.");
      RaiseMessage(kMsgCannotFindFile);
    }
    ImportElectronicFileData(TargetElectronicFile(), path);
    return S_OK;
  });
}

void CDocumentImporter::ImportElectronicFileData(IHVElectFile* file, const std::wstring& path) {
  // The file is opened and measured before anything is changed, so that
  // one that cannot be read never replaces the stored file.
  BinaryFile input(hv::FileSystemPath(path.c_str()));
  struct stat st {};
  if (!input.get() || ::fstat(fileno(input.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
    LogLine(kLogCritical, 0, L"The electronic file could not be opened.");
    RaiseMessage(kMsgErrorOpeningFile);
  }
  LONGLONG length = LONGLONG(st.st_size);
  LONGLONG total64 = length / LONGLONG(kBlock) + 1;
  int32_t total = int32_t(std::min<LONGLONG>(total64, INT32_MAX));
  auto readBlock = [&](std::vector<uint8_t>& block) {
    size_t got = std::fread(block.data(), 1, kBlock, input.get());
    if (std::ferror(input.get())) {
      LogLine(kLogCritical, 0, L"The electronic file could not be read to its end.");
      RaiseMessage(kMsgErrorReadingFile);
    }
    return got;
  };
  // The first block is read before the upload begins: a file that fails
  // at once changes nothing.
  std::vector<uint8_t> block(kBlock);
  size_t got = readBlock(block);
  SetElectronicFileInfo(file, path);
  CComPtr<IHVElectFileWriteStream> stream = OpenWriteStream(file, length);
  bool cancel = false;
  PageImported(0, total, &cancel);
  int32_t blocks = 0;
  while (got > 0) {
    if (cancel) break;
    WriteBlock(stream, block.data(), got);
    got = readBlock(block);
    PageImported(++blocks, total, &cancel);
  }
  if (cancel) RaiseMessage(kMsgCancelled);
  RaiseIfFailed(stream->Close());
}

HRESULT CDocumentImporter::ImportElectronicFileFromMemory(VARIANT ElectronicFileData, BSTR Extension) {
  return RunReported(kImporterReporting, [&]() -> HRESULT {
    RequirePages();
    SAFEARRAY* array = ArrayArgumentLogged(ElectronicFileData, L"ElectronicFileData");
    if (!array) return E_INVALIDARG;
    CComPtr<IHVElectFile> file = TargetElectronicFile();
    ArrayBytes data(array);
    ImportElectronicFileBuffer(file, data.bytes(), uint32_t(std::min<size_t>(data.size(), UINT32_MAX)),
                               TextOfBstr(Extension));
    return S_OK;
  });
}

void CDocumentImporter::ImportElectronicFileBuffer(IHVElectFile* file, const uint8_t* data, uint32_t count,
                                                   const std::wstring& extension) {
  std::wstring dotted = extension;
  if (dotted.empty() || dotted[0] != L'.') dotted.insert(0, 1, L'.');
  SetElectronicFileInfo(file, L"Not a real file name" + dotted);
  CComPtr<IHVElectFileWriteStream> stream = OpenWriteStream(file, LONGLONG(count));
  int32_t total = int32_t(count / kBlock + 1);
  bool cancel = false;
  PageImported(0, total, &cancel);
  int32_t blocks = 0;
  for (uint64_t offset = 0; offset < count && !cancel; offset += kBlock) {
    WriteBlock(stream, data + offset, size_t(std::min<uint64_t>(count - offset, kBlock)));
    PageImported(blocks++, total, &cancel);
  }
  // A cancelled upload is not completed: the stored file stays whole
  // rather than cut at the blocks written so far.
  if (cancel) RaiseMessage(kMsgCancelled);
  RaiseIfFailed(stream->Close());
}

}  // namespace pagemill
