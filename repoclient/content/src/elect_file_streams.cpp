/*
 * Carries the content of an electronic file to and from the server through two stream objects.
 * Each is created from a CHVElectFile, from which it takes the connection and the lock, and keeps
 * a reference to the file for later questions. Opening works out the URL and headers and starts
 * the transfer, reads or writes are passed on to the session, and closing ends it. When an upload
 * closes successfully, its declared length is passed back to the file object. CopyTo and Stat
 * supply the IStream side.
 */
#include "content/elect_file_streams.h"

#include <cstring>
#include <memory>

#include "content/content_ids.h"
#include "entries/version_ids.h"
#include "wire/com_errors.h"
#include "protocol/registry_helpers.h"
#include "wire/trace.h"

namespace repoclient::content {

HRESULT ContentIStream::CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* readOut,
                               ULARGE_INTEGER* writtenOut) {
  if (target == nullptr) return STG_E_INVALIDPOINTER;
  std::unique_ptr<uint8_t[]> chunk(new uint8_t[kStreamChunk]);
  ULONGLONG left = cb.QuadPart, read = 0, written = 0;
  HRESULT hr = S_OK;
  // Reads at most one chunk per turn: a request of one chunk plus 10 bytes takes a full chunk and
  // then 10. The loop also ends when the source runs dry, which is no failure; the caller sees it
  // in the counts.
  while (left > 0) {
    ULONG want = left < kStreamChunk ? static_cast<ULONG>(left) : kStreamChunk;
    ULONG got = 0;
    hr = Read(chunk.get(), want, &got);
    if (FAILED(hr) || got == 0) break;
    read += got;
    ULONG put = 0;
    hr = target->Write(chunk.get(), got, &put);
    // Counted before the result is checked, so bytes taken by a failing Write still appear in
    // writtenOut.
    written += put;
    if (FAILED(hr)) break;
    left -= got;
  }
  if (readOut != nullptr) readOut->QuadPart = read;
  if (writtenOut != nullptr) writtenOut->QuadPart = written;
  // Success codes such as S_FALSE from the last Read or Write are reported as plain S_OK.
  return FAILED(hr) ? hr : S_OK;
}

HRESULT ContentIStream::Stat(STATSTG* stat, DWORD) {
  if (stat == nullptr) return STG_E_INVALIDPOINTER;
  // Zeroing leaves pwcsName null whatever flag was passed, so the caller has no name to free.
  std::memset(stat, 0, sizeof *stat);
  stat->type = STGTY_STREAM;
  stat->cbSize.QuadPart = StatSize();
  return S_OK;
}

namespace {

// The stream's electronic file's Document (its failure thrown).
CComPtr<IDispatch> DocumentOf(IHVElectFile* file) {
  if (file == nullptr) throw kHrNotIdentified;
  CComPtr<IDispatch> document;
  HRESULT hr = file->get_Document(&document);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return document;
}

HRESULT StreamDocument(IHVElectFile* file, IDispatch** pVal, REFIID iid) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // Thrown inside the guard so that a missing file becomes an ordinary COM error for the stream's
  // own interface.
  if (file == nullptr) return GuardComMethod(iid, []() -> HRESULT { throw kHrNotIdentified; });
  return file->get_Document(pVal);
}

}  // namespace

// ---- read stream ----

CHVElectFileReadStream::CHVElectFileReadStream() { TraceA("CHVElectFileReadStream::CHVElectFileReadStream"); }

CHVElectFileReadStream::~CHVElectFileReadStream() {
  TraceA("CHVElectFileReadStream::~CHVElectFileReadStream");
  // Has to happen in this destructor: once it ends, StreamClose no longer resolves to this class's
  // version.
  if (isOpen()) IHVReadStreamImpl::Close();
}

CComPtr<IDispatch> CHVElectFileReadStream::CreateForDispatch(CHVElectFile& file) {
  TraceA("CHVElectFileReadStream::CreateForDispatch");
  CComObject<CHVElectFileReadStream>* object = nullptr;
  ThrowIfFailed(CComObject<CHVElectFileReadStream>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVElectFileReadStream*>(object));
  object->InheritConnection(file);
  object->file_ = CComQIPtr<IHVElectFile>(file.GetSelfDispatch());
  // The length is taken once, here; a later change to the file's size does not reach this field.
  object->dataLength_ = file.size();
  object->put_HVSOLock(file.lockObject());
  return dispatch;
}

bool CHVElectFileReadStream::IsIdentified() {
  if (!file_) return false;
  return DocumentOf(file_) != nullptr;
}

HttpUrlHvso CHVElectFileReadStream::GetObjectUrl() {
  CComPtr<IDispatch> owner = DocumentOf(file_);
  // An owner that is no IHVDocument is treated as a version and addressed by its two numbers. A
  // document is addressed by the path its lock gives, hence the need for a lock.
  if (!CComQIPtr<IHVDocument>(owner)) return VersionUrl(GetLongByName(owner, L"EntryID"), GetLongByName(owner, L"VersionNumber"));
  if (lockObject() == nullptr) throw kHrNotIdentified;
  CComBSTR path;
  HRESULT hr = lockObject()->get_Path(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return HttpUrlEntryPath(path.m_str ? path.m_str : L"");
}

void CHVElectFileReadStream::StreamOpen() {
  TraceA("CHVElectFileReadStream::StreamOpen");
  PropVal::List headers;
  SessionStreamOpen(GetObjectUrl(), headers);
}

void CHVElectFileReadStream::StreamRead(uint8_t* buffer, DWORD& count) {
  TraceA("CHVElectFileReadStream::StreamRead");
  SessionStreamRead(buffer, count);
}

void CHVElectFileReadStream::StreamClose() {
  TraceA("CHVElectFileReadStream::StreamClose");
  SessionStreamClose();
}

HRESULT CHVElectFileReadStream::get_Document(IDispatch** pVal) {
  TraceA("CHVElectFileReadStream::get_Document");
  return StreamDocument(file_, pVal, IID_IHVElectFileReadStream);
}

HRESULT CHVElectFileReadStream::get_ElectFile(IDispatch** pVal) {
  TraceA("CHVElectFileReadStream::get_ElectFile");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVElectFileReadStream, [&]() -> HRESULT { return getParent(pVal, file_); });
}

// ---- write stream ----

CHVElectFileWriteStream::CHVElectFileWriteStream() { TraceA("CHVElectFileWriteStream::CHVElectFileWriteStream"); }

CHVElectFileWriteStream::~CHVElectFileWriteStream() {
  TraceA("CHVElectFileWriteStream::~CHVElectFileWriteStream");
  if (isOpen()) IHVWriteStreamImpl::Close();
}

CComPtr<IDispatch> CHVElectFileWriteStream::CreateForDispatch(CHVElectFile& file) {
  TraceA("CHVElectFileWriteStream::CreateForDispatch");
  CComObject<CHVElectFileWriteStream>* object = nullptr;
  ThrowIfFailed(CComObject<CHVElectFileWriteStream>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVElectFileWriteStream*>(object));
  object->InheritConnection(file);
  object->file_ = CComQIPtr<IHVElectFile>(file.GetSelfDispatch());
  // file_ is the interface view of the same object; maker_ gives StreamClose the class itself,
  // whose SetSize it calls.
  object->maker_ = &file;
  object->put_HVSOLock(file.lockObject());
  return dispatch;
}

// A given MIME type wins. Otherwise one registry key is looked up: pdf and .pdf both give .pdf,
// and only without an extension is the import path used, so C:\docs\plan.txt gives .txt. No key,
// or no registered type, means application/octet-stream.
std::wstring CHVElectFileWriteStream::ContentTypeFor(const std::wstring& mimeType, const std::wstring& extension,
                                                     const std::wstring& importPath) {
  if (!mimeType.empty()) return mimeType;
  std::wstring key;
  if (!extension.empty()) {
    key = extension[0] == L'.' ? extension : L"." + extension;
  } else {
    size_t dot = importPath.rfind(L'.');
    if (dot != std::wstring::npos) key = importPath.substr(dot);
  }
  std::wstring type = L"application/octet-stream";
  if (key.empty()) return type;
  HKEY hkey = nullptr;
  try {
    // An extension may well be unregistered, so a failure to open the key falls back to the
    // default and does not stop the upload.
    OpenClassesRootKey(key, &hkey);
  } catch (const std::exception&) {
    return type;
  }
  std::wstring registered;
  if (ReadRegistryString(hkey, L"Content Type", registered) == 0) type = registered;
  CloseRegistryKey(&hkey);
  return type;
}

void CHVElectFileWriteStream::StreamOpen(LONGLONG size) {
  TraceA("CHVElectFileWriteStream::StreamOpen");
  // Uploads go to the path held by the lock, so without one there is no target.
  if (lockObject() == nullptr) throw kHrNotIdentified;
  CComBSTR path;
  HRESULT hr = lockObject()->get_Path(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  PropVal::List headers;
  AddLockTokenHeader(lockObject(), headers);
  CComBSTR mime, extension;
  hr = file_->get_MimeType(&mime);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  hr = file_->get_Extension(&extension);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  std::wstring type = ContentTypeFor(mime.m_str ? mime.m_str : L"", extension.m_str ? extension.m_str : L"",
                                     importPath());
  // The type may be the caller's own text: a line break in it would end
  // the header line and begin another.
  CComBSTR typeText(type.c_str());
  CheckHeaderText(typeText);
  headers.emplace_back(kHeaderContentType, typeText);
  SessionStreamOpen(L"PUT", HttpUrlEntryPath(path.m_str ? path.m_str : L""), headers, size);
  // Set after the session accepted the open; StreamClose hands this value to the file object.
  declared_ = size;
}

void CHVElectFileWriteStream::StreamWrite(const uint8_t* bytes, DWORD count) {
  TraceA("CHVElectFileWriteStream::StreamWrite");
  SessionStreamWrite(bytes, count);
}

void CHVElectFileWriteStream::StreamClose() {
  TraceA("CHVElectFileWriteStream::StreamClose");
  // Only a true result from the session's close updates the file's size; otherwise the old one
  // stays.
  if (SessionStreamClose() && maker_ != nullptr) maker_->SetSize(declared_);
}

// Within IStream, SetSize is the call that announces a length, so it opens the upload and must
// precede writing.
HRESULT CHVElectFileWriteStream::SetSize(ULARGE_INTEGER size) {
  return Open(static_cast<LONGLONG>(size.QuadPart));
}

HRESULT CHVElectFileWriteStream::get_Document(IDispatch** pVal) {
  TraceA("CHVElectFileWriteStream::get_Document");
  return StreamDocument(file_, pVal, IID_IHVElectFileWriteStream);
}

HRESULT CHVElectFileWriteStream::get_ElectFile(IDispatch** pVal) {
  TraceA("CHVElectFileWriteStream::get_ElectFile");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVElectFileWriteStream, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    return getParent(pVal, file_);
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVElectFileReadStream, CHVElectFileReadStream)
OBJECT_ENTRY_AUTO(CLSID_HVElectFileWriteStream, CHVElectFileWriteStream)

}  // namespace repoclient::content
