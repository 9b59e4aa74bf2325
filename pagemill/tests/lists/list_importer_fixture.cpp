/*
 * Builds the repository, importer and input files for the list tests, and turns an imported
 * repository into lines of text that can be compared with ==. Set-up opens the repository before
 * it makes the importer, the volume and the list folder, since these depend on it. A test then
 * writes its files and a list, runs the import and calls Entries(), which walks the folders from
 * the root and describes each document through its COM interfaces. Missing or empty parts are
 * mostly left out of the text, so an expected string names only what a document really has.
 */
#include "list_importer_fixture.h"

#include <algorithm>
#include <fstream>

#include "list_importer.h"
#include "page_images.h"
#include "rasterkit.h"

namespace pagemill::test {

namespace {

// A null BSTR is COM's empty string and must not reach the wstring constructor. The explicit
// length keeps embedded zeros.
std::wstring Text(const CComBSTR& b) { return b.m_str ? std::wstring(b.m_str, b.Length()) : std::wstring(); }

// Any failure on the way gives an empty text, so a page without text and one whose text cannot be
// read look the same in the result.
std::string PageText(IHVPage* page) {
  CComPtr<IDispatch> t;
  if (FAILED(page->get_Text(&t)) || !t) return "";
  CComQIPtr<IHVText> text(t);
  CComBSTR value;
  if (!text || FAILED(text->get_Text(&value))) return "";
  std::wstring s = Text(value);
  // A leading byte order mark would otherwise be shown as a question mark.
  if (!s.empty() && s[0] == L'\xFEFF') s.erase(0, 1);
  std::string out;
  // Line ends are spelled out as visible \r and \n, which keeps each document on one line and lets
  // a test tell the two apart.
  for (wchar_t c : s) out += c == L'\r' ? std::string("\\r") : c == L'\n' ? std::string("\\n") : Narrow(std::wstring(1, c));
  return out;
}

// A page: image width (0 without an image), text, rotation, and the number
// of words with a location when there are any.
std::string DescribePage(IHVPage* page) {
  CComPtr<IDispatch> i;
  std::string out = "0";
  if (SUCCEEDED(page->get_Image(&i)) && i) {
    CComQIPtr<IHVImage> image(i);
    // Starts as true so that a failed get_IsEmpty counts as no image and the width stays 0.
    VARIANT_BOOL empty = VARIANT_TRUE;
    image->get_IsEmpty(&empty);
    LONG width = 0;
    if (!empty) image->get_Width(&width);
    Rotation_Amount rotation{};
    image->get_Rotation(&rotation);
    out = std::to_string(width);
    // The rotation is read for an empty image too, so a page of text alone can be described as
    // 0/r180.
    if (rotation != 0) out += "/r" + std::to_string(int(rotation));
  }
  std::string text = PageText(page);
  if (!text.empty()) out += "/t'" + text + "'";
  CComPtr<IDispatch> l;
  if (SUCCEEDED(page->get_WordLocations(&l)) && l) {
    CComQIPtr<IHVWordLocations> locations(l);
    LONG count = 0;
    if (locations && SUCCEEDED(locations->get_Count(&count)) && count > 0) {
      out += "/w";
      // Items of these collections are numbered from 1, here and in the loops below.
      for (LONG k = 1; k <= count; ++k) {
        CComPtr<IDispatch> r;
        if (FAILED(locations->get_Item(k, &r)) || !r) continue;
        CComQIPtr<IHVRectangle> rect(r);
        LONG left = 0, top = 0, right = 0, bottom = 0;
        rect->get_Left(&left), rect->get_Top(&top), rect->get_Right(&right), rect->get_Bottom(&bottom);
        out += (k > 1 ? ";" : "") + std::to_string(left) + "," + std::to_string(top) + "," + std::to_string(right) +
               "," + std::to_string(bottom);
      }
    }
  }
  return out;
}

// The parts come in a fixed order, pages, template, file and version, and the expected strings
// rely on it. For example: pages=[501] file=pdf,application/pdf,6.
std::string DescribeDocument(IHVDocument* doc) {
  std::string out;
  CComPtr<IDispatch> p;
  doc->get_Pages(&p);
  CComQIPtr<IHVDocumentPages> pages(p);
  LONG count = 0;
  // The count stays 0 when there are no pages, so the loop never touches a null pointer.
  if (pages) pages->get_Count(&count);
  out += " pages=[";
  for (LONG i = 1; i <= count; ++i) {
    CComPtr<IDispatch> page;
    pages->get_Item(i, &page);
    out += (i > 1 ? " " : "") + DescribePage(CComQIPtr<IHVPage>(page));
  }
  out += "]";
  CComPtr<IDispatch> f, t;
  doc->get_FieldData(&f);
  CComQIPtr<IHVFieldData> fields(f);
  if (fields && SUCCEEDED(fields->get_Template(&t)) && t) {
    CComBSTR name;
    CComQIPtr<IHVTemplate>(t)->get_Name(&name);
    out += " tmpl=" + Narrow(Text(name)) + "{";
    LONG n = 0;
    fields->get_FieldCount(&n);
    for (LONG i = 1; i <= n; ++i) {
      CComBSTR v;
      fields->get_FieldByIndexAsString(i, &v);
      out += (i > 1 ? "|" : "") + Narrow(Text(v));
    }
    out += "}";
  }
  CComPtr<IDispatch> e;
  if (SUCCEEDED(doc->get_ElectFile(&e)) && e) {
    CComQIPtr<IHVElectFile> file(e);
    VARIANT_BOOL empty = VARIANT_TRUE;
    file->get_IsEmpty(&empty);
    if (!empty) {
      CComBSTR ext, mime;
      file->get_Extension(&ext);
      file->get_MimeType(&mime);
      CComPtr<IDispatch> s;
      file->get_ReadStream(&s);
      CComQIPtr<IHVElectFileReadStream> stream(s);
      size_t bytes = 0;
      if (stream && SUCCEEDED(stream->Open())) {
        // The size is found by reading the stream to its end, which also proves that the content
        // can be read back. An empty piece ends the loop, and so does a failed read, which then
        // shows as a smaller number.
        for (;;) {
          CComVariant piece;
          if (FAILED(stream->ReadData(65536, &piece))) break;
          size_t n = HeldBytes(piece).size();
          if (n == 0) break;
          bytes += n;
        }
        stream->Close();
      }
      out += " file=" + Narrow(Text(ext)) + "," + Narrow(Text(mime)) + "," + std::to_string(bytes);
    }
  }
  CComPtr<IDispatch> v;
  if (SUCCEEDED(doc->get_VersionData(&v)) && v) {
    CComQIPtr<IHVVersionData> version(v);
    CComPtr<IDispatch> group;
    // Only a document with a version group gets a v= part, so plain documents need none in the
    // tables.
    if (version && SUCCEEDED(version->get_VersionGroup(&group)) && group) {
      LONG number = 0;
      version->get_Version(&number);
      out += " v=" + std::to_string(number);
    }
  }
  return out;
}

// Returns through a pointer because ASSERT works only in functions returning void. A fatal failure
// in a subfolder ends that level alone, and the outer levels go on.
void Describe(IDispatch* folder, const std::string& indent, std::vector<std::string>* out) {
  CComVariant children;
  ASSERT_EQ(Call(folder, L"GetChildren", DISPATCH_METHOD, {}, &children), S_OK) << ErrorDescription();
  ASSERT_EQ(children.vt, VT_DISPATCH);
  CComQIPtr<IHVCollection> list(children.pdispVal);
  LONG count = 0;
  list->get_Count(&count);
  std::vector<std::pair<std::string, CComPtr<IDispatch>>> entries;
  for (LONG i = 1; i <= count; ++i) {
    CComVariant item;
    list->get_Item(i, &item);
    CComQIPtr<IHVEntry> entry(item.pdispVal);
    CComBSTR name;
    entry->get_Name(&name);
    entries.emplace_back(Narrow(Text(name)), CComPtr<IDispatch>(item.pdispVal));
  }
  // Sorted by name so that the result does not hang on the order in which the repository lists its
  // children.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [name, object] : entries) {
    // The query for IHVDocument decides the kind of entry: whatever does not answer it is
    // described as a folder and entered.
    CComQIPtr<IHVDocument> doc(object);
    if (doc) {
      out->push_back(indent + name + ":" + DescribeDocument(doc));
    } else {
      out->push_back(indent + name + "/");
      Describe(object, indent + "  ", out);
    }
  }
}

}  // namespace

void ListImporterTest::SetUp() {
  ModuleTest::SetUp();
  ASSERT_NO_FATAL_FAILURE(OpenRepository());
  CComObject<CListImporter>* object = nullptr;
  ASSERT_EQ(CComObject<CListImporter>::CreateInstance(&object), S_OK);
  // CreateInstance returns an object with a reference count of zero; this assignment takes the
  // first reference and so keeps it alive.
  importer_ = object;
  ASSERT_NO_FATAL_FAILURE(MakeVolume(L"Main", false));
  ASSERT_EQ(importer_->put_Folder(Root()), S_OK);
  std::filesystem::create_directories(ListDir());
}

void ListImporterTest::TearDown() {
  // The importer was given the root folder, so it is let go before the base fixture takes its own
  // things down.
  importer_.Release();
  ModuleTest::TearDown();
}

// Uses EXPECT throughout because a function that returns a value cannot use ASSERT. The read-only
// mark is set after Create and needs Update to be stored.
CComPtr<IHVVolume> ListImporterTest::MakeVolume(const wchar_t* name, bool readOnly) {
  CComPtr<IHVVolume> volume;
  EXPECT_EQ(volume.CoCreateInstance(L"repoclient.Volume", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  std::wstring fixed = std::wstring(L"volumes\\") + name;
  EXPECT_EQ(volume->put_FixedPath(CComBSTR(fixed.c_str())), S_OK);
  EXPECT_EQ(volume->Create(repository_, CComBSTR(name)), S_OK) << ErrorDescription();
  if (readOnly) {
    EXPECT_EQ(volume->put_ReadOnly(VARIANT_TRUE), S_OK);
    EXPECT_EQ(volume->Update(), S_OK) << ErrorDescription();
  }
  return volume;
}

std::string Narrow(const std::wstring& w) {
  std::string out;
  // Each character outside ASCII becomes one question mark, so U+0401 reads as ? and the length is
  // kept.
  for (wchar_t c : w) out += c < 128 ? char(c) : '?';
  return out;
}

void ListImporterTest::MakeTiff(const char* name, const std::vector<int>& widths, int bpp) {
  std::filesystem::path path = ListDir() / name;
  // The pages are written one after another to the same path, so an older file has to go first or
  // its pages could stay in front of the new ones.
  std::filesystem::remove(path);
  for (int w : widths) {
    std::vector<uint8_t> page = PageFile(w, 120, bpp, 300, bpp == 1 ? 28 : 21);
    HVImageHandle h = 0;
    ASSERT_EQ(HVImage_Create(&h), 0);
    ASSERT_EQ(HVImage_ReadMem(h, page.data(), int(page.size()), 0), 0);
    ASSERT_EQ(HVImage_WriteFile(h, path.wstring().c_str(), HVImageFormat(bpp == 1 ? 28 : 29), 1, 0), 0);
    HVImage_Destroy(h);
  }
}

void ListImporterTest::MakeFile(const char* name, const std::string& bytes) {
  // Binary mode keeps line feeds and byte order marks exactly as given. The stream is a temporary,
  // so the file is closed when the statement ends.
  std::ofstream(ListDir() / name, std::ios::binary) << bytes;
}

void ListImporterTest::WriteList(const std::string& text, const char* name) {
  std::filesystem::path path = ListDir() / name;
  std::ofstream(path, std::ios::binary) << text;
  // Set after the statement that writes the file, so the importer is never given a list that is
  // still open for writing.
  ASSERT_EQ(importer_->put_ListFile(CComBSTR(path.wstring().c_str())), S_OK);
}

std::wstring ListImporterTest::Errors() {
  CComBSTR text;
  EXPECT_EQ(importer_->get_ErrorString(&text), S_OK);
  return Text(text);
}

// The log is not reached through the interface, so the pointer is cast to the class. This holds
// because SetUp created exactly that object in this process.
std::wstring ListImporterTest::Log() { return static_cast<CListImporter*>(importer_.p)->ImportLog(); }

std::vector<std::string> ListImporterTest::Entries() {
  std::vector<std::string> out;
  Describe(Root(), "", &out);
  return out;
}

CComPtr<IHVDocument> ListImporterTest::DocumentAt(const wchar_t* path) {
  CComVariant found;
  EXPECT_EQ(Call(repository_, L"GetEntryByPath", DISPATCH_METHOD, {CComVariant(path)}, &found), S_OK)
      << ErrorDescription();
  // Null when the entry is no document. The temporary lives until the returned pointer has taken
  // its own reference.
  return found.vt == VT_DISPATCH ? CComQIPtr<IHVDocument>(found.pdispVal).p : nullptr;
}

// A size of 0 or an empty default means that the property is not set at all. Each field is created
// in the repository before it joins the template, and the template itself is created last, with
// its fields at positions counted from 1.
void ListImporterTest::MakeTemplate(const wchar_t* name,
                                    const std::vector<std::tuple<std::wstring, LONG, std::wstring>>& fields) {
  CComPtr<IHVTemplate> t;
  ASSERT_EQ(t.CoCreateInstance(L"repoclient.Template", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  LONG position = 1;
  for (const auto& [fieldName, size, def] : fields) {
    CComPtr<IHVTemplateField> f;
    ASSERT_EQ(f.CoCreateInstance(L"repoclient.TemplateField", nullptr, CLSCTX_INPROC_SERVER), S_OK);
    if (size > 0) {
      ASSERT_EQ(f->put_Size(size), S_OK) << ErrorDescription();
    }
    if (!def.empty()) {
      ASSERT_EQ(f->put_Default(CComVariant(def.c_str())), S_OK) << ErrorDescription();
    }
    ASSERT_EQ(f->Create(repository_, CComBSTR(fieldName.c_str()), FIELD_TYPE_STRING, VARIANT_FALSE), S_OK)
        << ErrorDescription();
    ASSERT_EQ(t->AddTemplateField(position++, f), S_OK) << ErrorDescription();
  }
  ASSERT_EQ(t->Create(repository_, CComBSTR(name), VARIANT_FALSE), S_OK) << ErrorDescription();
}

}  // namespace pagemill::test
