// Writes the seed inputs of the property store's fuzz target into the
// directory it is given: stores of every value kind in the current form
// and an older one.
#include <cstdio>
#include <string>

#include "hvcommon/memory_stream.h"
#include "hvcommon/process_property_store.h"
#include "objbase.h"

namespace {

void Write(const std::string& path, ProcessPropertyStore& store) {
  CComPtr<IStream> s = hv::common::MemoryStream();
  store.Save(s);
  std::string bytes = hv::common::StreamBytes(s);
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string dir = argv[argc - 1];  // the directory comes last
  ProcessPropertyStore store;
  store.Insert(L"Language", CComVariant(L"English"));
  store.Insert(L"Rotate", CComVariant(1));
  CComVariant flag;
  flag.vt = VT_BOOL;
  flag.boolVal = VARIANT_TRUE;
  store.Insert(L"Despeckle", flag);
  CComVariant real(2.5);
  store.Insert(L"Scale", real);
  Write(dir + "/scalars", store);
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 1}};
  CComVariant grid;
  grid.vt = VT_ARRAY | VT_I4;
  grid.parray = SafeArrayCreate(VT_I4, 2, bounds);
  store.Insert(L"Grid", grid);
  CComVariant list;
  list.vt = VT_ARRAY | VT_VARIANT;
  list.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  store.Insert(L"List", list);
  Write(dir + "/arrays", store);
  return 0;
}
