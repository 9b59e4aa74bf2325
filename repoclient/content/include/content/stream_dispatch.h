// ReadStreamDispatch<I> / WriteStreamDispatch<I>: the dual interface I of a
// concrete stream (which repeats IHVReadStream's or IHVWriteStream's
// members and those of IHVLockable), the common stream interface, and the
// stream base behind both: each stream member of I and of the common
// interface leads to the base's member of the same name.
//
// Thread safety: that of the bases.
#pragma once

#include "content/read_stream.h"
#include "content/write_stream.h"
#include "entries/lockable_dispatch.h"
#include "repoclient.h"

namespace repoclient::content {

template <class I>
class ReadStreamDispatch : public LockableDispatch<I, IHVHasEntryLock>,
                           public IDispatchImpl<IHVReadStream>,
                           public IHVReadStreamImpl {
 public:
  HRESULT ReadData(LONG amount, VARIANT* data) override { return IHVReadStreamImpl::ReadData(amount, data); }
  HRESULT ReadToBuffer(VARIANT* buffer, LONG* returned) override {
    return IHVReadStreamImpl::ReadToBuffer(buffer, returned);
  }
  HRESULT Open() override { return IHVReadStreamImpl::Open(); }
  HRESULT Close() override { return IHVReadStreamImpl::Close(); }
  HRESULT get_DataLength(LONGLONG* pVal) override { return IHVReadStreamImpl::get_DataLength(pVal); }
  HRESULT Export(BSTR path) override { return IHVReadStreamImpl::Export(path); }
};

template <class I>
class WriteStreamDispatch : public LockableDispatch<I, IHVWriteStreamImpl>, public IDispatchImpl<IHVWriteStream> {
 public:
  HRESULT Write(VARIANT bytes) override { return IHVWriteStreamImpl::Write(bytes); }
  HRESULT Open(LONGLONG size) override { return IHVWriteStreamImpl::Open(size); }
  HRESULT Close() override { return IHVWriteStreamImpl::Close(); }
  HRESULT Import(BSTR path) override { return IHVWriteStreamImpl::Import(path); }
};

}  // namespace repoclient::content
