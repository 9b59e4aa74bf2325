#include <gtest/gtest.h>

#include "list_importer_fixture.h"

namespace pagemill::test {
namespace {

TEST_F(ListImporterTest, Smoke) {
  MakeTemplate(L"Invoice", {{L"Number", 6, L""}, {L"Customer", 0, L"Nobody"}});
  MakeTiff("a.tif", {301, 302});
  MakeFile("t.txt", "alpha beta\ngamma\n");
  MakeFile("w.loc", std::string("\x0a\x00\x14\x00\x1e\x00\x28\x00", 8));
  importer_->put_LogImport(1);
  WriteList("HALVORN IMPORT LIST\nSTARTFIELDS\nInvoice\n4711\n\nENDFIELDS\nDOCUMENT(Inv 1)\nSTARTLIST\na.tif,t.txt,90,w.loc\nENDLIST\n");
  EXPECT_EQ(Import(), S_OK) << Narrow(Errors());
  for (auto& e : Entries()) std::cout << e << "\n";
  std::wstring log = Log();
  std::cout << Narrow(log);
}

}  // namespace
}  // namespace pagemill::test
