// A fresh local engine folder with one repository, a connection logged in
// to it and its repository object, for the tests of tags and field data
// against the engine; and a VARIANT array builder they share with the wire
// tests.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "../../server/tests/engine_folder.h"
#include "entries/entry_impl.h"
#include "hvtesting/scoped_registry.h"
#include "metadata/factories.h"
#include "metadata/field_data.h"
#include "metadata/tag.h"
#include "wire/property_dictionary.h"

namespace repoclient::testing {

// A one-dimensional VARIANT array (lower bound 0) of texts; null gives an
// empty element.
inline CComVariant VariantArray(std::initializer_list<const wchar_t*> items) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
  LONG i = 0;
  for (const wchar_t* item : items) {
    CComVariant v;
    if (item != nullptr) v = item;
    SafeArrayPutElement(array, &i, &v);
    ++i;
  }
  CComVariant out;
  out.vt = VT_ARRAY | VT_VARIANT;
  out.parray = array;
  return out;
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializePropertyMap();
    InstallMetadataFactories();
    InstallFieldDataFactory();
    InstallTagFactories();
    ASSERT_NO_FATAL_FAILURE(engine.Open());
    connection = engine.connection;
    repository = engine.repository.p;
    ASSERT_TRUE(repository);
    root = LoadEntryByPath(*CHVDatabase::FromDispatch(repository), L"\\");
  }

  hv::test::ScopedRegistry registry;
  EngineFolder engine;
  CComPtr<IHVConnection> connection;
  CComQIPtr<IHVDatabase> repository;
  CComPtr<IDispatch> root;
};

}  // namespace repoclient::testing
