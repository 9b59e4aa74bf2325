// What the fuzz target of the library does with one input, shared with the
// replay test of the ordinary suite: the first byte chooses the class, the
// rest is a stream loaded into a new object of it; an object that loads is
// saved again.  The library must be registered (RegisterForFuzzing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "atlbase.h"
#include "hvcommon/memory_stream.h"
#include "objbase.h"
#include "zonebook.h"

namespace zonebook_fuzz {

inline const CLSID* const kClasses[] = {&CLSID_KSZone, &CLSID_KSData, &CLSID_KSPage, &CLSID_KSDocument};

inline void LoadInput(const uint8_t* data, size_t size) {
  if (size < 1) return;
  CComPtr<IPersistStreamInit> object;
  if (FAILED(CoCreateInstance(*kClasses[data[0] % 4], nullptr, CLSCTX_INPROC_SERVER, IID_IPersistStreamInit,
                              reinterpret_cast<void**>(&object))))
    return;
  CComPtr<IStream> in = hv::common::MemoryStream(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (FAILED(object->Load(in))) return;
  CComPtr<IStream> out = hv::common::MemoryStream();
  object->Save(out, TRUE);
}

}  // namespace zonebook_fuzz
