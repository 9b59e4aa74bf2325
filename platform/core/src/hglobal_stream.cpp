// IStream over an HGLOBAL block (CreateStreamOnHGlobal) and
// GetHGlobalFromStream.
//
// The stream's size is the block's size: writing past the end grows the
// block to exactly the bytes written, SetSize resizes it, so GlobalSize of
// the handle always tells how many bytes the stream holds.  Clones share
// one Shared record (the handle, the delete-on-release choice and a lock);
// the block is freed with the last of them.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "objbase.h"

namespace {
// Private interface id under which a stream of this file answers itself.
constexpr IID kIidHGlobalStream = hv::GuidLiteral("6d3e0c52-8f0b-4d8e-9a57-31b0c4e2f1a9");
// Positions and sizes are 32-bit, as with Windows memory streams.
constexpr ULONGLONG kMaxSize = 0xFFFFFFFFull;

struct Shared {
  std::mutex mu;
  HGLOBAL h = nullptr;
  bool deleteOnRelease = false;
  ~Shared() {
    if (deleteOnRelease && h) GlobalFree(h);
  }
};

class HGlobalStream final : public IStream {
 public:
  HGlobalStream(std::shared_ptr<Shared> shared, ULONGLONG pos) : shared_(std::move(shared)), pos_(pos) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream || riid == kIidHGlobalStream) {
      *ppv = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(shared_->mu);
    ULONGLONG size = GlobalSize(shared_->h);
    ULONG n = pos_ >= size ? 0 : static_cast<ULONG>(std::min<ULONGLONG>(cb, size - pos_));
    if (n) {
      auto* data = static_cast<unsigned char*>(GlobalLock(shared_->h));
      if (!data) return E_FAIL;
      std::memcpy(pv, data + pos_, n);
      GlobalUnlock(shared_->h);
    }
    pos_ += n;
    if (pcbRead) *pcbRead = n;
    return S_OK;
  }

  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if (cb == 0) return S_OK;
    std::lock_guard lock(shared_->mu);
    ULONGLONG end = pos_ + cb;
    if (end > kMaxSize) return STG_E_MEDIUMFULL;
    if (end > GlobalSize(shared_->h)) {
      HRESULT hr = Resize(end);
      if (FAILED(hr)) return hr;
    }
    auto* data = static_cast<unsigned char*>(GlobalLock(shared_->h));
    if (!data) return E_FAIL;
    std::memcpy(data + pos_, pv, cb);
    GlobalUnlock(shared_->h);
    pos_ = end;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }

  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    std::lock_guard lock(shared_->mu);
    if (newPos) newPos->QuadPart = pos_;  // a refused move reports the position unchanged
    LONGLONG base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<LONGLONG>(pos_); break;
      case STREAM_SEEK_END: base = static_cast<LONGLONG>(GlobalSize(shared_->h)); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    // Past the end is allowed (reads give nothing, writes grow the block);
    // before the start or past the 32-bit range is not.
    if ((move.QuadPart < 0 && -move.QuadPart > base) || base + move.QuadPart > LONGLONG(kMaxSize))
      return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<ULONGLONG>(base + move.QuadPart);
    if (newPos) newPos->QuadPart = pos_;
    return S_OK;
  }

  HRESULT SetSize(ULARGE_INTEGER size) override {
    if (size.QuadPart > kMaxSize) return STG_E_MEDIUMFULL;
    std::lock_guard lock(shared_->mu);
    if (size.QuadPart == GlobalSize(shared_->h)) return S_OK;
    return Resize(size.QuadPart);
  }

  HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    if (!target) return STG_E_INVALIDPOINTER;
    ULONGLONG left = cb.QuadPart, read = 0, written = 0;
    std::vector<unsigned char> chunk(64 * 1024);
    HRESULT hr = S_OK;
    // Chunks go through a buffer so that the target may be a clone of this
    // stream (it takes the same lock).
    while (left > 0) {
      ULONG got = 0;
      hr = Read(chunk.data(), static_cast<ULONG>(std::min<ULONGLONG>(left, chunk.size())), &got);
      if (FAILED(hr) || got == 0) break;
      read += got;
      left -= got;
      ULONG put = 0;
      hr = target->Write(chunk.data(), got, &put);
      written += put;
      if (FAILED(hr)) break;
    }
    if (pcbRead) pcbRead->QuadPart = read;
    if (pcbWritten) pcbWritten->QuadPart = written;
    return hr;
  }

  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

  HRESULT Stat(STATSTG* st, DWORD) override {
    if (!st) return STG_E_INVALIDPOINTER;
    std::memset(st, 0, sizeof *st);
    std::lock_guard lock(shared_->mu);
    st->type = STGTY_STREAM;
    st->cbSize.QuadPart = GlobalSize(shared_->h);
    st->grfMode = STGM_READWRITE;
    return S_OK;
  }

  HRESULT Clone(IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(shared_->mu);
    *out = new (std::nothrow) HGlobalStream(shared_, pos_);
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  HGLOBAL Handle() {
    std::lock_guard lock(shared_->mu);
    return shared_->h;
  }

 private:
  // Called with the lock held.  New bytes are zero.
  HRESULT Resize(ULONGLONG size) {
    HGLOBAL nh = GlobalReAlloc(shared_->h, static_cast<SIZE_T>(size), GMEM_MOVEABLE | GMEM_ZEROINIT);
    if (!nh) return E_OUTOFMEMORY;
    shared_->h = nh;  // changes only for a fixed block
    return S_OK;
  }

  std::atomic<ULONG> refs_{1};
  std::shared_ptr<Shared> shared_;
  ULONGLONG pos_;
};
}  // namespace

extern "C" HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm) {
  if (!ppstm) return E_INVALIDARG;
  *ppstm = nullptr;
  if (hGlobal && (GlobalFlags(hGlobal) & GMEM_INVALID_HANDLE)) return E_INVALIDARG;
  auto shared = std::make_shared<Shared>();
  if (!hGlobal) {
    hGlobal = GlobalAlloc(GMEM_MOVEABLE | GMEM_NODISCARD, 0);
    if (!hGlobal) return E_OUTOFMEMORY;
  }
  shared->h = hGlobal;
  shared->deleteOnRelease = fDeleteOnRelease != FALSE;
  *ppstm = new (std::nothrow) HGlobalStream(std::move(shared), 0);
  return *ppstm ? S_OK : E_OUTOFMEMORY;
}

extern "C" HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal) {
  if (!phglobal) return E_INVALIDARG;
  *phglobal = nullptr;
  if (!pstm) return E_INVALIDARG;
  void* self = nullptr;
  if (FAILED(pstm->QueryInterface(kIidHGlobalStream, &self)) || !self) return E_INVALIDARG;
  auto* stream = static_cast<HGlobalStream*>(static_cast<IStream*>(self));
  *phglobal = stream->Handle();
  stream->Release();
  return S_OK;
}
