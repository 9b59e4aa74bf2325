// Memory streams with their bytes, for the programs that write and read
// stream forms whole (tests, seed writers, benchmarks).
//
// Thread safety: a stream is one thread's at a time.
#pragma once

#include <string>

#include "atlbase.h"
#include "objbase.h"

namespace hv::common {

// A new memory stream holding `bytes`, positioned at its start.
inline CComPtr<IStream> MemoryStream(const std::string& bytes = {}) {
  CComPtr<IStream> s;
  CreateStreamOnHGlobal(nullptr, TRUE, &s);
  ULONG put = 0;
  if (s && !bytes.empty()) s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &put);
  LARGE_INTEGER zero{};
  if (s) s->Seek(zero, STREAM_SEEK_SET, nullptr);
  return s;
}

// Every byte of `s`; its position is left where it was.
inline std::string StreamBytes(IStream* s) {
  STATSTG st{};
  s->Stat(&st, STATFLAG_NONAME);
  LARGE_INTEGER zero{};
  ULARGE_INTEGER was{};
  s->Seek(zero, STREAM_SEEK_CUR, &was);
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  std::string out(static_cast<size_t>(st.cbSize.QuadPart), '\0');
  ULONG got = 0;
  s->Read(out.data(), static_cast<ULONG>(out.size()), &got);
  LARGE_INTEGER back{};
  back.QuadPart = static_cast<LONGLONG>(was.QuadPart);
  s->Seek(back, STREAM_SEEK_SET, nullptr);
  return out;
}

// The form `object` saves through its IPersistStreamInit.
inline std::string SavedForm(IUnknown* object) {
  CComQIPtr<IPersistStreamInit> p(object);
  CComPtr<IStream> s = MemoryStream();
  if (p) p->Save(s, TRUE);
  return StreamBytes(s);
}

}  // namespace hv::common
