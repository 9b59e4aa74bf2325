/*
 * Drives the briefcase module through its COM interfaces so that tests can build a repository,
 * export folders to a byte string, import that string elsewhere and compare the two trees as text.
 * A Module has to be alive first, because Make finds classes through the registration its
 * constructor performs, and Repository::Open has to succeed before folders, documents or exports
 * are asked for. ExportPackage yields the bytes that DriveImport serves back to an importer on
 * request. DescribeTree then turns each side into sorted lines, so a plain vector comparison shows
 * a difference. Helpers that return values record failures with EXPECT and carry on, while Open
 * and PutPage stop at the first failed ASSERT.
 */
#include "module_engine.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "globalmem.h"
#include "hvtesting/packed_dib.h"
#include "hvtesting/run_tool.h"
#include "objbase.h"
#include "oleauto.h"
#include "rasterkit.h"
#include "winbase.h"

namespace repoclient::briefcase_test {

namespace {

// Shared by the repository's creation and the later login in Open, which must agree. It is placed
// inside a single-quoted printf format in a shell command, so it must hold no quote, percent sign
// or backslash.
constexpr char kPassword[] = "briefcase-test-pw";

std::string Narrow(BSTR text) {
  std::string out;
  for (UINT i = 0; i < SysStringLen(text); ++i) {
    wchar_t c = text[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // %04x is a minimum width; even eight hex digits with the prefix and terminator need 11
      // bytes.
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    }
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a plain char may be negative, and its shift would then index before
  // the digit table. Byte 0xA7 gives "a7".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Opens the stream, gathers chunks until one comes back empty, and closes it. A failed read or a
// variant that is not a byte array also ends the loop, so after a recorded failure the result may
// be only the part read so far.
std::string ReadAll(IDispatch* streamObject) {
  CComQIPtr<IHVReadStream> stream(streamObject);
  EXPECT_TRUE(stream);
  if (!stream) return {};
  EXPECT_EQ(S_OK, stream->Open());
  std::string out;
  for (;;) {
    CComVariant data;
    // 65536 is the amount asked for per call; a shorter chunk does not end the loop, only an empty
    // one does.
    HRESULT hr = stream->ReadData(65536, &data);
    EXPECT_EQ(S_OK, hr);
    if (FAILED(hr) || data.vt != (VT_ARRAY | VT_UI1)) break;
    // These starting bounds describe an empty array, so if the bound calls fail the loop ends
    // instead of copying.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(data.parray, 1, &lower);
    SafeArrayGetUBound(data.parray, 1, &upper);
    if (upper < lower) break;
    void* bytes = nullptr;
    SafeArrayAccessData(data.parray, &bytes);
    // Both bounds are inclusive: 0 to 65535 is 65536 bytes.
    out.append(static_cast<const char*>(bytes), static_cast<size_t>(upper - lower + 1));
    SafeArrayUnaccessData(data.parray);
  }
  stream->Close();
  return out;
}

// Packs bytes into a VARIANT byte array, the form ReadAll takes apart. The returned variant owns
// the array and frees it. Empty input still gives a real array, with no elements, which is what
// DriveImport hands over at the package's end.
CComVariant Bytes(const std::string& bytes) {
  CComVariant v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  if (!bytes.empty()) {
    void* data = nullptr;
    SafeArrayAccessData(v.parray, &data);
    std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(v.parray);
  }
  return v;
}

// Paints a pattern that depends only on size, depth and seed, then encodes it through the imaging
// library, so tests can tell pages apart by seed.
std::string MakeImage(int width, int height, int bpp, HVImageFormat format, int seed) {
  hv::test::PackedDib dib(width, height, bpp, {}, 200, 200);
  dib.Fill([&](int x, int y) -> uint32_t {
    // Blocks of 8 by 8 pixels, one in three being 0. Seeds that differ by a multiple of 3 give the
    // same picture.
    if (bpp == 1) return ((x / 8 + y / 8 + seed) % 3) == 0 ? 0u : 1u;
    // One byte each for a column, row and diagonal ramp, masked to wrap at 256. With x=10, y=2 and
    // seed=1 they are 71, 6 and 12, giving 0x47060C.
    return static_cast<uint32_t>(((x * 7 + seed) & 0xFF) << 16 | ((y * 3) & 0xFF) << 8 | ((x + y) & 0xFF));
  });
  HVImageHandle handle = 0;
  EXPECT_EQ(HVIMAGE_OK, HVImage_Create(&handle));
  EXPECT_EQ(HVIMAGE_OK, HVImage_ReadDIB(handle, dib.data(), 0));
  HGLOBAL memory = nullptr;
  int size = 0;
  EXPECT_EQ(HVIMAGE_OK, HVImage_WriteAllocMem(handle, &memory, &size, format, 80));
  // The bytes are copied while the block is locked, before it is unlocked and freed.
  std::string bytes(static_cast<const char*>(GlobalLock(memory)), static_cast<size_t>(size));
  GlobalUnlock(memory);
  HVImage_DeallocMem(memory);
  HVImage_Destroy(handle);
  return bytes;
}

CComPtr<IDispatch> Item(IHVCollection* list, LONG i) {
  CComVariant v;
  EXPECT_EQ(S_OK, list->get_Item(i, &v));
  // The CComPtr takes its own reference, so the object outlives the variant that is cleared on
  // return. Anything but an object gives null.
  return v.vt == VT_DISPATCH ? CComPtr<IDispatch>(v.pdispVal) : nullptr;
}

// Appends the document's parts to `line` in a fixed order: template and fields, electronic file,
// pages, annotations. Parts that are absent add nothing, so a part lost on one side shows up as a
// shorter line.
void DescribeDocument(IHVDocument* document, std::ostringstream& line) {
  CComPtr<IDispatch> fieldData;
  EXPECT_EQ(S_OK, document->get_FieldData(&fieldData));
  CComQIPtr<IHVFieldData> fields(fieldData);
  CComPtr<IDispatch> templateObject;
  if (fields && SUCCEEDED(fields->get_Template(&templateObject)) && templateObject) {
    CComBSTR name;
    CComQIPtr<IHVTemplate>(templateObject)->get_Name(&name);
    line << " template=" << Narrow(name);
    LONG count = 0;
    fields->get_FieldCount(&count);
    for (LONG i = 1; i <= count; ++i) {
      CComBSTR fieldName, value;
      fields->get_FieldName(i, &fieldName);
      fields->get_FieldByIndexAsString(i, &value);
      line << " " << Narrow(fieldName) << "=" << Narrow(value);
    }
  }
  CComPtr<IDispatch> fileObject;
  EXPECT_EQ(S_OK, document->get_ElectFile(&fileObject));
  CComQIPtr<IHVElectFile> file(fileObject);
  // Starts as "empty" so that a file whose state can't be read is treated as absent; noImage below
  // works the same way.
  VARIANT_BOOL empty = VARIANT_TRUE;
  if (file && SUCCEEDED(file->get_IsEmpty(&empty)) && empty == VARIANT_FALSE) {
    CComBSTR extension, mime;
    file->get_Extension(&extension);
    file->get_MimeType(&mime);
    CComPtr<IDispatch> stream;
    EXPECT_EQ(S_OK, file->get_ReadStream(&stream));
    line << " file=" << Narrow(extension) << "," << Narrow(mime) << "," << Hex(ReadAll(stream));
  }
  CComPtr<IDispatch> pagesObject;
  EXPECT_EQ(S_OK, document->get_Pages(&pagesObject));
  CComQIPtr<IHVDocumentPages> pages(pagesObject);
  LONG count = 0;
  if (pages) pages->get_Count(&count);
  for (LONG i = 1; i <= count; ++i) {
    CComPtr<IDispatch> pageObject;
    EXPECT_EQ(S_OK, pages->get_Item(i, &pageObject));
    CComQIPtr<IHVPage> page(pageObject);
    line << " | page " << i;
    CComPtr<IDispatch> imageObject;
    page->get_Image(&imageObject);
    CComQIPtr<IHVImage> image(imageObject);
    VARIANT_BOOL noImage = VARIANT_TRUE;
    if (image && SUCCEEDED(image->get_IsEmpty(&noImage)) && noImage == VARIANT_FALSE) {
      Rotation_Amount rotation{};
      image->get_Rotation(&rotation);
      CComPtr<IDispatch> stream;
      EXPECT_EQ(S_OK, image->get_ReadStream(&stream));
      line << " rotation=" << rotation << " image=" << Hex(ReadAll(stream));
    }
    CComPtr<IDispatch> textObject;
    page->get_Text(&textObject);
    CComQIPtr<IHVText> text(textObject);
    CComBSTR value;
    if (text && SUCCEEDED(text->get_Text(&value)) && value.Length() > 0) line << " text=" << Narrow(value);
    CComPtr<IDispatch> wordsObject;
    page->get_WordLocations(&wordsObject);
    CComQIPtr<IHVWordLocations> words(wordsObject);
    LONG wordCount = 0;
    if (words) words->get_Count(&wordCount);
    for (LONG w = 1; w <= wordCount; ++w) {
      CComPtr<IDispatch> r;
      words->get_Item(w, &r);
      CComQIPtr<IHVRectangle> rect(r);
      LONG left = 0, top = 0, right = 0, bottom = 0;
      rect->get_Left(&left);
      rect->get_Top(&top);
      rect->get_Right(&right);
      rect->get_Bottom(&bottom);
      line << " word=" << left << "," << top << "," << right << "," << bottom;
    }
  }
  // The annotations with their kind, page, text and colour.
  CComPtr<IDispatch> listingObject;
  if (SUCCEEDED(document->GetAllAnnotations(ANN_UNKNOWN, &listingObject)) && listingObject) {
    CComQIPtr<IHVAnnotationListing> listing(listingObject);
    LONG rows = 0;
    listing->get_RowCount(&rows);
    std::vector<std::string> described;
    for (LONG r = 1; r <= rows; ++r) {
      std::ostringstream one;
      for (Annotation_Column column : {ANNOTATION_COLUMN_TYPE, ANNOTATION_COLUMN_PAGE_NUM, ANNOTATION_COLUMN_TEXT,
                                       ANNOTATION_COLUMN_COLOR}) {
        CComVariant v;
        listing->get_DatumByColType(r, column, &v);
        CComVariant text;
        // An empty, null or unconvertible value adds no text but keeps its slash, so columns stay
        // in place: a row without text reads type/page//colour/.
        if (v.vt != VT_EMPTY && v.vt != VT_NULL && SUCCEEDED(VariantChangeType(&text, &v, 0, VT_BSTR)))
          one << Narrow(text.bstrVal);
        one << "/";
      }
      described.push_back(one.str());
    }
    // Makes the description independent of the order in which the listing returns its rows.
    std::sort(described.begin(), described.end());
    for (const std::string& d : described) line << " ann=" << d;
  }
}

// Walks depth first, adding a line per entry and descending into folders. Paths count from the
// starting folder, whose own name is left out: child A is "\A" and its child B is "\A\B". That
// lets trees under differently named folders compare equal.
void DescribeFolder(IHVDatabase* database, IHVFolder* folder, const std::string& path,
                    std::vector<std::string>& lines) {
  CComPtr<IDispatch> childrenObject;
  EXPECT_EQ(S_OK, folder->GetChildren(&childrenObject));
  CComQIPtr<IHVCollection> children(childrenObject);
  LONG count = 0;
  if (children) children->get_Count(&count);
  for (LONG i = 1; i <= count; ++i) {
    CComQIPtr<IHVEntry> entry(Item(children, i));
    if (!entry) continue;
    CComBSTR name;
    entry->get_Name(&name);
    std::string childPath = path + "\\" + Narrow(name);
    Entry_Type type{};
    entry->get_EntryType(&type);
    std::ostringstream line;
    line << childPath;
    // Shortcuts are named by their target's path and not followed, so one that points back up the
    // tree can't cause endless recursion.
    if (type == ENTRY_TYPE_SHORTCUT) {
      CComPtr<IDispatch> target;
      CComQIPtr<IHVShortcut>(entry)->get_EntryReferenced(&target);
      CComBSTR targetName;
      if (target) CComQIPtr<IHVEntry>(target)->get_FullPath(&targetName);
      line << " shortcut to " << Narrow(targetName);
      lines.push_back(line.str());
    } else if (type == ENTRY_TYPE_DOCUMENT) {
      line << " document";
      DescribeDocument(CComQIPtr<IHVDocument>(entry), line);
      lines.push_back(line.str());
    } else {
      line << " folder";
      lines.push_back(line.str());
      DescribeFolder(database, CComQIPtr<IHVFolder>(entry), childPath, lines);
    }
  }
}

}  // namespace

// The scoped registry member is constructed before this body runs, so it is in place when
// DllRegisterServer writes its entries.
Module::Module() {
  std::string path = REPOCLIENT_MODULE;
  // Widens the path byte by byte, which requires an ASCII path.
  module_ = LoadLibraryW(std::wstring(path.begin(), path.end()).c_str());
  EXPECT_NE(module_, nullptr);
  auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, "DllRegisterServer"));
  EXPECT_EQ(registerServer(), S_OK);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

// COM is shut down before the library is unloaded. Objects from the module must be released
// earlier still, since their code goes away with it. The registry member is destroyed after this
// body.
Module::~Module() {
  CoUninitialize();
  if (module_) FreeLibrary(module_);
}

// A failed ASSERT returns from this method only, leaving `database` or `connection` null, so a
// caller that must stop has to check for the failure itself.
void Repository::Open() {
  std::string out;
  // Pipes the password and a newline to the engine tool's standard input. Redirecting stderr puts
  // its messages in `out`, which the assertion prints.
  std::string command = std::string("printf '") + kPassword + "\\n' | '" + HV_LOCAL_ENGINE + "' init --dbpath '" +
                        dir.path().string() + "' --repository Main --user admin 2>&1";
  ASSERT_EQ(hv::test::RunTool(command, &out), 0) << out;
  CComPtr<IHVApplication> application = Make<IHVApplication>(L"repoclient.Application");
  ASSERT_TRUE(application);
  CComPtr<IDispatch> listObject;
  ASSERT_EQ(S_OK, application->GetPocketDatabases(CComBSTR(dir.path().wstring().c_str()), &listObject));
  CComQIPtr<IHVCollection> list(listObject);
  ASSERT_TRUE(list);
  // Collections count from 1. The directory is this Repository's own, so the first database is the
  // one just initialised.
  CComPtr<IDispatch> first = Item(list, 1);
  database = CComQIPtr<IHVDatabase>(first);
  ASSERT_TRUE(database);
  CComPtr<IHVConnection> login = Make<IHVConnection>(L"repoclient.Connection");
  ASSERT_TRUE(login);
  ASSERT_EQ(S_OK, login->put_UserName(CComBSTR(L"admin")));
  std::string pw = kPassword;
  ASSERT_EQ(S_OK, login->put_Password(CComBSTR(std::wstring(pw.begin(), pw.end()).c_str())));
  ASSERT_EQ(S_OK, login->Create(database));
  // Keeps the login object referenced for the Repository's lifetime. Members are destroyed in
  // reverse order, so connection and database are released before the directory.
  connection = login;
}

CComPtr<IHVFolder> Repository::Root() {
  CComPtr<IDispatch> root;
  EXPECT_EQ(S_OK, database->get_RootFolder(&root));
  return CComQIPtr<IHVFolder>(root);
}

// The new object learns where it belongs from `parent` in Create, so `parent` must come from an
// opened repository. NewDocument works the same way.
CComPtr<IHVFolder> Repository::NewFolder(IHVFolder* parent, const wchar_t* name) {
  CComPtr<IHVFolder> folder = Make<IHVFolder>(L"repoclient.Folder");
  EXPECT_EQ(S_OK, folder->Create(CComBSTR(name), parent, VARIANT_FALSE)) << "folder";
  return folder;
}

CComPtr<IHVDocument> Repository::NewDocument(IHVFolder* parent, const wchar_t* name) {
  CComPtr<IHVDocument> document = Make<IHVDocument>(L"repoclient.Document");
  EXPECT_EQ(S_OK, document->Create(CComBSTR(name), parent, nullptr, VARIANT_FALSE)) << "document";
  return document;
}

CComPtr<IHVBriefcaseImporter> ImporterOf(IHVFolder* folder) {
  CComPtr<IDispatch> importer;
  EXPECT_EQ(S_OK, folder->ImportBriefcase(nullptr, &importer));
  return CComQIPtr<IHVBriefcaseImporter>(importer);
}

// Plays the part of a file reader for the importer: each answer returns the next request through
// `next`, and `position` stands in for the file pointer.
ImportOutcome DriveImport(IHVBriefcaseImporter* importer, const std::string& package,
                          const std::function<void(IHVBriefcaseRequest*)>& match, int stopAfter) {
  ImportOutcome outcome;
  int64_t position = 0;
  CComPtr<IDispatch> next;
  outcome.result = importer->Start(&next);
  // The default -1 never equals `n`, so the loop runs to the end. With 3, requests 0, 1 and 2 are
  // answered and the loop stops with the result still S_OK.
  for (int n = 0; SUCCEEDED(outcome.result) && n != stopAfter; ++n) {
    CComQIPtr<IHVBriefcaseRequest> request(next);
    if (!request) {
      // Success without a usable request would leave nothing to answer, so it is reported as a
      // failure.
      outcome.result = E_POINTER;
      break;
    }
    LONG progress = 0;
    request->get_ProcessingProgress(&progress);
    outcome.progress.push_back(progress);
    Briefcase_Request_Type type{};
    request->get_Type(&type);
    // `next` must be empty before its address is passed out again, or the old reference would
    // leak. `request` holds its own.
    next.Release();
    if (type == BRIEFCASE_REQUEST_FINISHED) break;
    switch (type) {
      case BRIEFCASE_REQUEST_DATA: {
        LONG amount = 0;
        request->get_DataAmount(&amount);
        // The clamp is needed because substr throws when the start lies beyond the end. For a
        // 100-byte package at position 90, a request for 64 gets 10 bytes and moves to 100; the
        // next one gets an empty array.
        size_t from = static_cast<size_t>(std::min<int64_t>(position, static_cast<int64_t>(package.size())));
        std::string piece = package.substr(from, static_cast<size_t>(amount));
        position += static_cast<int64_t>(piece.size());
        outcome.result = importer->WriteData(Bytes(piece), &next);
        break;
      }
      case BRIEFCASE_REQUEST_SEEK: {
        LONGLONG offset = 0;
        Seek_Origin origin{};
        request->get_SeekOffset(&offset);
        request->get_SeekOrigin(&origin);
        // An offset from the end is normally negative: -22 in a 100-byte package gives 78. An
        // origin other than end or current counts from the start.
        position = origin == SEEK_ORIGIN_END   ? static_cast<int64_t>(package.size()) + offset
                   : origin == SEEK_ORIGIN_CUR ? position + offset
                                               : offset;
        outcome.result = importer->FinishedSeek(&next);
        break;
      }
      case BRIEFCASE_REQUEST_TELL_POSITION: outcome.result = importer->TellLocation(position, &next); break;
      case BRIEFCASE_REQUEST_MATCH_TEMPLATES:
        // The callback runs before the answer because SetMatchTemplates takes no choices; they
        // have to be made on the request object.
        if (match) match(request);
        outcome.result = importer->SetMatchTemplates(&next);
        break;
      case BRIEFCASE_REQUEST_WAIT:
        ++outcome.waits;
        outcome.result = importer->FinishedWait(&next);
        break;
      // The failure code ends the loop at its next test.
      default: outcome.result = E_UNEXPECTED; break;
    }
  }
  if (FAILED(outcome.result)) {
    CComPtr<IErrorInfo> info;
    CComBSTR description;
    // Read straight after the failure, before get_LastError, since a later COM call may replace
    // the thread's error object. GetErrorInfo returns S_FALSE when there is none, so SUCCEEDED
    // would not do.
    if (GetErrorInfo(0, &info) == S_OK && info) info->GetDescription(&description);
    // The count is of requests received, including the one whose answer failed; a failing Start
    // gives "after 0 requests".
    outcome.failure = "after " + std::to_string(outcome.progress.size()) + " requests: " + Narrow(description);
  }
  importer->get_LastError(&outcome.lastError);
  return outcome;
}

// The exporter is itself the read stream, so ReadAll opens, drains and closes it. Folders are
// added before that, and Dispose follows once the bytes are copied out.
std::string ExportPackage(IHVDatabase* database, const std::vector<IHVFolder*>& folders) {
  CComPtr<IDispatch> exporterObject;
  EXPECT_EQ(S_OK, database->GetBriefcaseExporter(&exporterObject));
  CComQIPtr<IHVBriefcaseExporter> exporter(exporterObject);
  if (!exporter) return {};
  for (IHVFolder* folder : folders) EXPECT_EQ(S_OK, exporter->AddFolder(folder));
  std::string package = ReadAll(exporter);
  EXPECT_EQ(S_OK, exporter->Dispose());
  return package;
}

std::vector<std::string> DescribeTree(IHVDatabase* database, IHVFolder* folder) {
  std::vector<std::string> lines;
  DescribeFolder(database, folder, "", lines);
  // Children may be listed in a different order in another repository; sorting removes that
  // difference.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Group 4 compression is for two-level images, hence one bit per pixel here and 24 in the other
// two.
std::string TiffImage(int seed) { return MakeImage(160, 120, 1, HVIMAGE_FORMAT_TIFF_G4, seed); }
std::string PngImage(int seed) { return MakeImage(80, 60, 24, HVIMAGE_FORMAT_PNG, seed); }
std::string JpegImage(int seed) { return MakeImage(64, 48, 24, HVIMAGE_FORMAT_JPEG, seed); }

// Creates the page, writes its image through a stream and then sets its text. ASSERT returns
// early, so a failure can leave the page partly filled.
void PutPage(IHVDocument* document, LONG page, const std::string& image, const std::wstring& text) {
  CComPtr<IDispatch> pagesObject;
  ASSERT_EQ(S_OK, document->get_Pages(&pagesObject));
  CComQIPtr<IHVDocumentPages> pages(pagesObject);
  CComPtr<IDispatch> made;
  ASSERT_EQ(S_OK, pages->CreateNewPage(page, &made));
  CComQIPtr<IHVPage> target(made);
  CComPtr<IDispatch> imageObject, stream;
  ASSERT_EQ(S_OK, target->get_Image(&imageObject));
  ASSERT_EQ(S_OK, CComQIPtr<IHVImage>(imageObject)->get_WriteStream(&stream));
  CComQIPtr<IHVWriteStream> writer(stream);
  // The full size is announced first, and the single Write that follows delivers exactly that many
  // bytes.
  ASSERT_EQ(S_OK, writer->Open(static_cast<LONGLONG>(image.size())));
  ASSERT_EQ(S_OK, writer->Write(Bytes(image)));
  // No close call is made on the writer; both references to the stream are dropped here, before
  // the page's text is touched.
  writer.Release();
  stream.Release();
  if (!text.empty()) {
    CComPtr<IDispatch> textObject;
    ASSERT_EQ(S_OK, target->get_Text(&textObject));
    CComQIPtr<IHVText> typed(textObject);
    ASSERT_EQ(S_OK, typed->put_Text(CComBSTR(text.c_str())));
    ASSERT_EQ(S_OK, typed->Update());
  }
}

}  // namespace repoclient::briefcase_test
