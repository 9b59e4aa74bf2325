// The list importer's end-to-end fixture: a list folder with page images,
// text and location files, a repository with two templates, the importer
// made by ProgID with the root folder as its target, a list written from
// lines, and the repository described entry by entry for comparison.
#pragma once

#include <string>
#include <vector>

#include "module_fixture.h"
#include "pagemill.h"

namespace pagemill::test {

// ASCII of a wide text (others as "?").
std::string Narrow(const std::wstring& w);

class ListImporterTest : public ModuleTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes `text` as the list file list.lst in the list folder (each "\n"
  // as written) and points the importer at it.
  void WriteList(const std::string& text, const char* name = "list.lst");
  HRESULT Import() { return importer_->ImportListFile(); }
  std::wstring Errors();
  // The import log, read through the class (no interface member has it).
  std::wstring Log();
  // Every entry under the root folder, one line each, in name order:
  // "name: pages=[w/t'text'/r90 ...] tmpl=Invoice{a|b} file=ext,mime,bytes
  // v=n" for documents, "name/" for folders and their entries indented.
  std::vector<std::string> Entries();
  CComPtr<IHVDocument> DocumentAt(const wchar_t* path);
  CComPtr<IDispatch> Root() { return Object(repository_, L"RootFolder"); }
  // A template of string fields (name and size, 0 for no size; default).
  void MakeTemplate(const wchar_t* name, const std::vector<std::tuple<std::wstring, LONG, std::wstring>>& fields);
  std::filesystem::path ListDir() const { return dir_ / "in"; }
  // A multi-page TIFF in the list folder with one page of each width
  // (Group 4 for one bit per pixel, else LZW colour).
  void MakeTiff(const char* name, const std::vector<int>& widths, int bpp = 1);
  void MakeFile(const char* name, const std::string& bytes);
  // A volume of the repository (SetUp makes "Main").
  CComPtr<IHVVolume> MakeVolume(const wchar_t* name, bool readOnly);

  CComPtr<IListImporter> importer_;
};

}  // namespace pagemill::test
