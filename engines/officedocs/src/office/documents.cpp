/*
 * Turns office files into pages, slides and cells held in memory by running LibreOffice and
 * parsing what it writes. The loaders and SaveAsText all go through Convert, which checks the
 * file, converts it into a scratch folder and reads the result back. Presentations and workbooks
 * arrive as flat XML and go to the two readers, which walk the libxml2 tree; text documents go
 * through PDF and pdftotext, which keeps the page breaks. Loaders append to the structure they are
 * given, so pass an empty one and ignore its content after a failure.
 */
#include "documents.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "officedocs/converter_text.h"
#include "officedocs/file_kind.h"
#include "officedocs/run_tool.h"
#include "winbase.h"
#include "winerror.h"

namespace officedocs {

namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{120000};
// A workbook's cells (a repeated cell counts each time) beyond which it is
// refused rather than held: about 100 bytes each, so a few hundred bytes of
// repeat counts cannot make it hold more than some 50 MB.
constexpr size_t kMaxCells = 500'000;

bool ReadAll(const std::filesystem::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Converts `path` with LibreOffice's filter `filter` (its first part is the
// target extension) and reads the result.
HRESULT Convert(const std::string& profile, const std::wstring& path, const std::string& filter, std::string* out) {
  std::string native;
  DWORD error = 0;
  // A path that cannot be mapped and a file that cannot be read give the same answer, before any
  // process is started.
  if (!hv::NativePath(path.c_str(), &native, &error) || ::access(native.c_str(), R_OK) != 0) return STG_E_FILENOTFOUND;
  // LibreOffice would read a file of another kind as plain text.
  if (!HoldsKindOfExtension(native)) return E_FAIL;
  ScratchFolder outDir;
  if (outDir.path().empty()) return E_FAIL;
  std::vector<std::string> argv =
      LibreOfficeCommand(profile, {"--convert-to", filter, "--outdir", outDir.path(), native});
  if (argv.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  std::string ignored;
  HRESULT hr = ToolHresult(RunTool(argv, ConversionTimeout(kDefaultTimeout), &ignored));
  if (FAILED(hr)) return hr;
  // The part before the first colon: "txt:Text (encoded):UTF8" gives "txt", while "pdf" has no
  // colon and is taken whole.
  std::string extension = filter.substr(0, filter.find(':'));
  // LibreOffice names its output after the source with the last extension replaced, so
  // "report.v2.doc" becomes "report.v2.pdf".
  std::filesystem::path result =
      std::filesystem::path(outDir.path()) / (std::filesystem::path(native).stem().string() + "." + extension);
  return ReadAll(result, out) ? S_OK : E_FAIL;
}

bool Named(const xmlNode* n, const char* local) {
  return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

std::string Attribute(const xmlNode* n, const char* local) {
  // Compares local names only, so the namespace prefix plays no part and the first match wins. A
  // missing attribute and an empty one both give an empty string.
  for (const xmlAttr* a = n->properties; a; a = a->next)
    if (std::strcmp(reinterpret_cast<const char*>(a->name), local) == 0 && a->children && a->children->content)
      return reinterpret_cast<const char*>(a->children->content);
  return std::string();
}

long long Count(const xmlNode* n, const char* local) {
  std::string v = Attribute(n, local);
  // A missing attribute means one; zero, negative or non-numeric text is raised to one as well, so
  // positions always move forward.
  long long c = v.empty() ? 1 : std::atoll(v.c_str());
  // No sheet has more rows or columns than an int holds: a larger count
  // repeats past its end, and sums of counts stay far from overflowing.
  return c < 1 ? 1 : std::min<long long>(c, INT32_MAX);
}

// The text of a paragraph element: its text, spaces, tabs and line breaks.
void AppendText(const xmlNode* n, std::string* out) {
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (c->type == XML_TEXT_NODE && c->content) {
      *out += reinterpret_cast<const char*>(c->content);
    } else if (Named(c, "s")) {
      long long spaces = Count(c, "c");
      // The repeat count comes from the file, so one element may add at most 1000 spaces.
      out->append(size_t(std::min(spaces, 1000LL)), ' ');
    } else if (Named(c, "tab")) {
      *out += '\t';
    } else if (Named(c, "line-break")) {
      *out += '\r';
    } else if (c->type == XML_ELEMENT_NODE && !Named(c, "annotation") && !Named(c, "note")) {
      // Spans, links and other inline elements are entered for their text; annotations and notes
      // are left out of the paragraph.
      AppendText(c, out);
    }
  }
}

// The paragraphs below `n`, each followed by `separator` except the last.
void Paragraphs(const xmlNode* n, std::string* out, bool* any) {
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (Named(c, "p") || Named(c, "h")) {
      // Tests the flag and not the text, so empty paragraphs keep their place: "a", "" and "b"
      // give "a\r\rb". The flag is shared through the recursion, and callers also learn from it
      // whether there was a paragraph at all.
      if (*any) *out += '\r';
      *any = true;
      AppendText(c, out);
    } else if (c->type == XML_ELEMENT_NODE) {
      Paragraphs(c, out, any);
    }
  }
}

template <class F>
void Walk(xmlNode* n, const char* local, F&& f) {
  // Visits n, its following siblings and their descendants in document order. A match is not
  // searched further, so a table nested in a table is not reported as another sheet, while rows
  // inside grouping elements are still found.
  for (xmlNode* c = n; c; c = c->next) {
    if (Named(c, local)) {
      f(c);
      continue;
    }
    if (c->children) Walk(c->children, local, f);
  }
}

xmlDoc* Parse(const std::string& xml) {
  // xmlReadMemory takes its length as an int, so a larger text would be cut or turn negative in
  // the cast.
  if (xml.size() > size_t(INT32_MAX)) return nullptr;
  return xmlReadMemory(xml.data(), int(xml.size()), "document.xml", nullptr,
                       XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

}  // namespace

HRESULT ReadFlatPresentation(const std::string& xml, Presentation* out) {
  xmlDoc* doc = Parse(xml);
  if (!doc) return E_FAIL;
  Walk(xmlDocGetRootElement(doc), "page", [&](xmlNode* page) {
    std::vector<Shape> shapes;
    for (xmlNode* c = page->children; c; c = c->next) {
      // What remains is one shape for each child element of the page; a group is therefore a
      // single shape holding the paragraphs of its members.
      if (c->type != XML_ELEMENT_NODE || Named(c, "notes") || Named(c, "forms") || Named(c, "par")) continue;
      Shape shape;
      std::string text;
      // The shape's flag serves as the paragraph marker, so it becomes true even when the
      // paragraphs found are empty.
      Paragraphs(c, &text, &shape.hasTextFrame);
      shape.text = DecodeUtf8(text);
      shapes.push_back(std::move(shape));
    }
    out->slides.push_back(std::move(shapes));
  });
  xmlFreeDoc(doc);
  return S_OK;
}

HRESULT ReadFlatSpreadsheet(const std::string& xml, Workbook* out) {
  xmlDoc* doc = Parse(xml);
  if (!doc) return E_FAIL;
  // Declared outside the walk, so the limit covers the whole workbook and not each sheet.
  size_t held = 0;
  HRESULT hr = S_OK;
  Walk(xmlDocGetRootElement(doc), "table", [&](xmlNode* table) {
    Sheet sheet;
    sheet.name = DecodeUtf8(Attribute(table, "name"));
    long long row = 1;
    Walk(table->children, "table-row", [&](xmlNode* r) {
      long long rows = Count(r, "number-rows-repeated");
      long long column = 1;
      for (xmlNode* c = r->children; c; c = c->next) {
        if (!Named(c, "table-cell") && !Named(c, "covered-table-cell")) continue;
        long long columns = Count(c, "number-columns-repeated");
        std::string type = Attribute(c, "value-type");
        // A cell without a value type is not stored but still moves the column on, so long runs of
        // empty cells cost no memory.
        if (!type.empty()) {
          Cell cell;
          if (type == "float" || type == "percentage" || type == "currency") {
            cell.kind = Cell::kNumber;
            cell.number = std::atof(Attribute(c, "value").c_str());
          } else if (type == "boolean") {
            cell.kind = Cell::kBoolean;
            cell.boolean = Attribute(c, "boolean-value") == "true";
          } else {
            std::string text;
            bool any = false;
            Paragraphs(c, &text, &any);
            // The displayed text is preferred; a date or time without any falls back to its stored
            // value.
            if (text.empty()) text = Attribute(c, type == "date" ? "date-value" : "time-value");
            cell.text = DecodeUtf8(text);
          }
          for (long long i = 0; i < rows; ++i)
            for (long long j = 0; j < columns; ++j) {
              // Row 4 repeated twice with a cell at column 2 repeated three times fills (4,2) to
              // (5,4); the next cell starts at column 5 and the next row at 6. The return leaves
              // only this row, and hr carries the failure to the end.
              if (++held > kMaxCells || row + i > INT32_MAX || column + j > INT32_MAX) {
                hr = E_OUTOFMEMORY;
                return;
              }
              sheet.cells[{LONG(row + i), LONG(column + j)}] = cell;
            }
        }
        column += columns;
        if (column > INT32_MAX) break;
      }
      row += rows;
    });
    out->sheets.push_back(std::move(sheet));
  });
  xmlFreeDoc(doc);
  return hr;
}

HRESULT LoadTextDocument(const std::string& profile, const std::wstring& path, TextDocument* out) {
  std::string pdf;
  HRESULT hr = Convert(profile, path, "pdf", &pdf);
  if (FAILED(hr)) return hr;
  ScratchFolder folder;
  std::filesystem::path file = std::filesystem::path(folder.path()) / "pages.pdf";
  std::ofstream(file, std::ios::binary) << pdf;
  std::string text;
  hr = ToolHresult(RunTool({"pdftotext", "-q", "-enc", "UTF-8", "-eol", "unix", file.string(), "-"},
                        ConversionTimeout(kDefaultTimeout), &text));
  if (FAILED(hr)) return hr;
  std::wstring all = DecodeUtf8(text);
  std::wstring page;
  // Trims the page's end, then changes its line ends: "a\nb\n\n" becomes "a\rb\r". A blank page is
  // still added, so the index keeps matching the page number.
  auto finish = [&] {
    while (!page.empty() && (page.back() == L'\n' || page.back() == L' ')) page.pop_back();
    for (wchar_t& c : page)
      if (c == L'\n') c = L'\r';
    if (!page.empty()) page += L'\r';
    out->pages.push_back(page);
    page.clear();
  };
  for (wchar_t c : all) {
    if (c == L'\f') finish();
    else page += c;
  }
  // pdftotext ends each page with a form feed, so normally nothing is left here and no extra page
  // appears.
  if (!page.empty()) finish();
  return S_OK;
}

HRESULT LoadPresentation(const std::string& profile, const std::wstring& path, Presentation* out) {
  std::string xml;
  HRESULT hr = Convert(profile, path, "fodp", &xml);
  return FAILED(hr) ? hr : ReadFlatPresentation(xml, out);
}

HRESULT LoadWorkbook(const std::string& profile, const std::wstring& path, Workbook* out) {
  std::string xml;
  HRESULT hr = Convert(profile, path, "fods", &xml);
  return FAILED(hr) ? hr : ReadFlatSpreadsheet(xml, out);
}

HRESULT SaveAsText(const std::string& profile, const std::wstring& path, const std::wstring& target) {
  std::string text;
  HRESULT hr = Convert(profile, path, "txt:Text (encoded):UTF8", &text);
  // Returning before the target is opened matters, since opening truncates it: a failed conversion
  // leaves an existing file as it was.
  if (FAILED(hr)) return hr;
  std::string native;
  DWORD error = 0;
  if (!hv::NativePath(target.c_str(), &native, &error)) return HRESULT_FROM_WIN32(error);
  std::ofstream file(native, std::ios::binary | std::ios::trunc);
  file << text;
  return file ? S_OK : E_FAIL;
}

}  // namespace officedocs
