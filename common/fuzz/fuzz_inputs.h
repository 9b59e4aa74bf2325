// What the property store's fuzz target does with one input, shared with
// the replay test: load the bytes into a store that already holds a few
// entries, and save what loaded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hvcommon/ks_exception.h"
#include "hvcommon/memory_stream.h"
#include "hvcommon/process_property_store.h"
#include "objbase.h"

namespace common_fuzz {

inline void PropertyStoreInput(const uint8_t* data, size_t size) {
  ProcessPropertyStore store;
  store.Insert(L"Language", CComVariant(L"English"));
  store.Insert(L"Rotate", CComVariant(1));
  CComPtr<IStream> in = hv::common::MemoryStream(std::string(reinterpret_cast<const char*>(data), size));
  try {
    store.Load(in);
  } catch (const CKSException&) {
    return;
  } catch (const _com_error&) {
    return;
  }
  CComPtr<IStream> out = hv::common::MemoryStream();
  try {
    store.Save(out);
  } catch (const _com_error&) {
  }
}

}  // namespace common_fuzz
