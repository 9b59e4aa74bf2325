// What the office stand-ins read out of a file, with LibreOffice (in a
// private profile, macros off, killed at the time-out) doing the reading:
// a word-processing document's pages as LibreOffice lays them out, a
// presentation's slides with their shapes, a workbook's sheets with their
// cells, and a document saved as UTF-8 text.
//
// Thread safety: the loaders share nothing; a profile folder is used by
// one conversion at a time.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "wintypes.h"

namespace officedocs {

// Paragraphs within a page end with a carriage return (the last one too,
// as a word processor's paragraph mark).
struct TextDocument {
  std::vector<std::wstring> pages;
};

struct Shape {
  bool hasTextFrame = false;
  std::wstring text;  // paragraphs separated by carriage returns
};
struct Presentation {
  std::vector<std::vector<Shape>> slides;
};

struct Cell {
  enum Kind { kString, kNumber, kBoolean } kind = kString;
  std::wstring text;
  double number = 0;
  bool boolean = false;
};
struct Sheet {
  std::wstring name;
  std::map<std::pair<LONG, LONG>, Cell> cells;  // (row, column), both from 1
};
struct Workbook {
  std::vector<Sheet> sheets;
};

// Each answers S_OK or the failure (HRESULT_FROM_WIN32(ERROR_TIMEOUT) for a
// conversion that ran past the time-out, STG_E_FILENOTFOUND for a file
// that cannot be read, E_FAIL when LibreOffice cannot read it or the file is
// not of the kind its extension names, HoldsKindOfExtension).
HRESULT LoadTextDocument(const std::string& profile, const std::wstring& path, TextDocument* out);
HRESULT LoadPresentation(const std::string& profile, const std::wstring& path, Presentation* out);
HRESULT LoadWorkbook(const std::string& profile, const std::wstring& path, Workbook* out);
// The document as a UTF-8 text file at `target`.
HRESULT SaveAsText(const std::string& profile, const std::wstring& path, const std::wstring& target);

// The flat-XML readers, for files LibreOffice wrote.
HRESULT ReadFlatPresentation(const std::string& xml, Presentation* out);
HRESULT ReadFlatSpreadsheet(const std::string& xml, Workbook* out);

}  // namespace officedocs
