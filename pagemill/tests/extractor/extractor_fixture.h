// The text extractor as callers meet it: the module fixture's repository
// and document, the extractor made by ProgID, the stand-ins of the filter
// and the mail library registered on demand, files made by the test
// (by hand, or converted with LibreOffice), and the pages' texts read back.
#pragma once

#include <string>
#include <vector>

#include "module_fixture.h"

namespace pagemill::test {

class ExtractorTest : public ModuleTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  void RegisterFilters();
  void RegisterMail();
  // A converter for a dotted extension, given to the converter filter.
  static void AddConverter(const std::wstring& dottedExtension, const std::wstring& command);
  static void SetFilterFlags(const wchar_t* value);
  static void SetConversionTimeoutMs(unsigned ms);

  // The text of each page of the document, in order.
  static std::vector<std::wstring> PageTexts(IHVDocument* document);
  std::filesystem::path WriteFile(const std::string& name, const std::string& bytes);

  CComPtr<ITextExtractor> extractor_;
  HMODULE filters_ = nullptr;
  HMODULE mail_ = nullptr;
};

// A PDF with one page of Helvetica text a given text.
std::string MakePdf(const std::vector<std::string>& pages);
// A compound file (.msg) with the given streams.
std::string MakeCompoundFile(const std::vector<std::pair<std::string, std::string>>& streams);
// UTF-16LE bytes of ASCII text.
std::string Utf16(const std::string& ascii);

}  // namespace pagemill::test
