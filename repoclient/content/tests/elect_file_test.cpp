// The electronic file against the scripted session: how it reads, writes
// and deletes, its file information, the content type of an upload, and
// its streams (arrays, exports, uploads and their failure paths).
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "content/elect_file.h"
#include "content/elect_file_streams.h"
#include "content_test_support.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "protocol/session_process.h"
#include "winreg.h"

namespace repoclient::content::testing {
namespace {

// The helpers that return a value check with EXPECT, because the ASSERT macros of gtest only work
// in functions returning void. After a failed call they still return, so a test that depends on
// the pointer has to assert it.
class ElectFileTest : public ContentTest {
 protected:
  // The document's electronic file, read from `listing`.
  CComQIPtr<IHVElectFile> FileOf(IDispatch* document, std::shared_ptr<PropVal> listing) {
    // Fetching the file sends the read at once, so its answer has to be queued first.
    session_->AnswerTree(std::move(listing));
    CComPtr<IDispatch> file;
    EXPECT_EQ(S_OK, CComQIPtr<IHVDocument>(document)->get_ElectFile(&file));
    return CComQIPtr<IHVElectFile>(file);
  }
  CComQIPtr<IHVElectFileReadStream> ReadStreamOf(IHVElectFile* file) {
    CComPtr<IDispatch> stream;
    EXPECT_EQ(S_OK, file->get_ReadStream(&stream));
    return CComQIPtr<IHVElectFileReadStream>(stream);
  }
  CComQIPtr<IHVElectFileWriteStream> WriteStreamOf(IHVElectFile* file) {
    CComPtr<IDispatch> stream;
    EXPECT_EQ(S_OK, file->get_WriteStream(&stream));
    return CComQIPtr<IHVElectFileWriteStream>(stream);
  }
  // The returned variant owns the array and destroys it when cleared. The access lock is given
  // back before that, since a locked array can't be destroyed.
  static CComVariant Bytes(size_t n, uint8_t fill = 7) {
    CComVariant v;
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(n));
    void* data = nullptr;
    SafeArrayAccessData(v.parray, &data);
    std::memset(data, fill, n);
    SafeArrayUnaccessData(v.parray);
    return v;
  }
  // Both bounds are inclusive, so an empty array has an upper bound one below the lower and gives
  // 0: with bounds 0 and -1, -1 - 0 + 1 = 0. The caller checks the variant's type first.
  static LONG Length(const VARIANT& v) {
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(v.parray, 1, &lower);
    SafeArrayGetUBound(v.parray, 1, &upper);
    return upper - lower + 1;
  }
  hv::test::ScriptedSession::Answer Download(std::string body) {
    hv::test::ScriptedSession::Answer answer;
    answer.rawBody = std::move(body);
    return answer;
  }
};

TEST_F(ElectFileTest, DocumentsFileIsReadWithOneReportOfThreeColumns) {
  CComPtr<IDispatch> doc = Document(L"\\A\\Doc", 7);
  // Five billion doesn't fit in 32 bits (the unsigned maximum is 4,294,967,295), so the stream's
  // length at the end of the test comes out right only if the size stays 64 bits wide all the way.
  CComQIPtr<IHVElectFile> file = FileOf(doc, FileListing(L"application/pdf", 5'000'000'000LL, L"pdf"));
  ASSERT_TRUE(file);
  auto r = Last();
  EXPECT_EQ(L"XREPORT", r.verb);
  EXPECT_EQ(L"/A/Doc", r.target);
  std::vector<ULONG> ids;
  // The walk puts a parent before what it contains, so the flat list below fixes the order of the
  // request's elements as well as which ones are there.
  CollectIds(*r.body, ids);
  EXPECT_EQ((std::vector<ULONG>{kIdBrowse, kIdColumns, kIdColumnMimeType, kIdColumnElecSize, kIdColumnExtension,
                                kIdDepth}),
            ids);
  size_t before = session_->RequestCount();
  CComBSTR mime, extension;
  EXPECT_EQ(S_OK, file->get_MimeType(&mime));
  EXPECT_EQ(S_OK, file->get_Extension(&extension));
  EXPECT_STREQ(L"application/pdf", mime);
  EXPECT_STREQ(L"pdf", extension);
  EXPECT_EQ(before, session_->RequestCount());  // the getters answer from the read
  VARIANT_BOOL empty = VARIANT_TRUE;
  EXPECT_EQ(S_OK, file->get_IsEmpty(&empty));
  EXPECT_EQ(VARIANT_FALSE, empty);
  CComQIPtr<IHVElectFileReadStream> stream = ReadStreamOf(file);
  LONGLONG length = 0;
  EXPECT_EQ(S_OK, stream->get_DataLength(&length));
  EXPECT_EQ(5'000'000'000LL, length);
}

TEST_F(ElectFileTest, ReplyThatIsNotOneRowFailsTheCreation) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  auto two = FileListing(L"a/b", 1, L"x");
  // The same good row a second time: nothing but the number of rows is wrong with this reply.
  two->AddChild((*two->children)[0]);
  session_->AnswerTree(two);
  // A made-up non-null value, so that the null check below proves the call wrote to the pointer.
  // It stays a raw pointer because a smart pointer would try to release it.
  IDispatch* file = reinterpret_cast<IDispatch*>(0x1);
  EXPECT_EQ(kHrBadResponse, CComQIPtr<IHVDocument>(doc)->get_ElectFile(&file));
  EXPECT_EQ(nullptr, file);  // the out pointer is emptied on failure
}

TEST_F(ElectFileTest, XmlOnlySwitchReadsWithPropfind) {
  SetXmlOnly(true);
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVElectFile> file =
      FileOf(doc, OneRow({Text(kIdContentType, L"text/plain"), I4(kIdContentLength, 12), Text(kIdExtension, L"txt")}));
  // Switched back before the first ASSERT, which would leave the test on failure with the switch
  // still on. FileOf only uses EXPECT, so this line is reached even when the read fails.
  SetXmlOnly(false);
  ASSERT_TRUE(file);
  EXPECT_EQ(L"PROPFIND", Last().verb);
  EXPECT_EQ(L"0", HeaderText(Last(), kHeaderDepth));
}

TEST_F(ElectFileTest, VersionsFileReadsTheVersionPathAndRefusesEveryChange) {
  // The double lives on the stack and its Release never deletes it. It is declared before the file
  // so that it outlives whatever reference the file holds. Its two numbers form the path expected
  // below, /version/7/3.
  VersionDouble version(7, 3);
  session_->AnswerTree(OneRow({Text(kIdContentType, L"text/plain"), I4(kIdContentLength, 4), Text(kIdExtension, L"txt")}));
  CComQIPtr<IHVElectFile> file(CHVElectFile::CreateForDispatch(connection_, &version));
  ASSERT_TRUE(file);
  EXPECT_EQ(L"PROPFIND", Last().verb);
  EXPECT_EQ(L"/%2bHV/version/7/3", Last().target);
  CComPtr<IDispatch> out;
  // All three refusals come from the call itself. For the MIME type that means the setter, not a
  // later Update.
  EXPECT_EQ(kHrActionNotPermitted, file->get_WriteStream(&out));
  EXPECT_EQ(kHrActionNotPermitted, file->Delete());
  EXPECT_EQ(kHrActionNotPermitted, file->put_MimeType(CComBSTR(L"x/y")));
  // A version's stream reads the version path: it has no lock path.
  session_->AddAnswer(Download("abcd"));
  CComQIPtr<IHVElectFileReadStream> stream = ReadStreamOf(file);
  ASSERT_EQ(S_OK, stream->Open());
  EXPECT_EQ(L"GET", Last().verb);
  EXPECT_EQ(L"/%2bHV/version/7/3", Last().target);
  EXPECT_EQ(L"<none>", HeaderText(Last(), kHeaderIf));
  EXPECT_EQ(S_OK, stream->Close());
  // A download's request stays open in the session until the stream is closed; Close is what ends
  // it.
  EXPECT_TRUE(Last().ended);
}

TEST_F(ElectFileTest, ChangesGoOutAsOneProppatchWithTheLockToken) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  LockDocument(doc, L"<tok>");
  CComQIPtr<IHVElectFile> file = FileOf(doc, FileListing(L"", 0, L""));
  // The setters only collect changes, and Update sends them together. The expected body has the
  // extension before the MIME type although they are set the other way round here, so the order
  // doesn't follow the calls.
  ASSERT_EQ(S_OK, file->put_MimeType(CComBSTR(L"text/plain")));
  ASSERT_EQ(S_OK, file->put_Extension(CComBSTR(L"txt")));
  ASSERT_EQ(S_OK, file->Update());
  auto r = Last();
  EXPECT_EQ(L"PROPPATCH", r.verb);
  EXPECT_EQ(L"(<tok>)", HeaderText(r, kHeaderIf));
  std::vector<ULONG> ids;
  CollectIds(*r.body, ids);
  EXPECT_EQ((std::vector<ULONG>{kIdPropertyUpdate, kIdSet, kIdProp, kIdExtension, kIdEdocMime}), ids);
}

TEST_F(ElectFileTest, DeleteEmptiesTheFileAtOnce) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVElectFile> file = FileOf(doc, FileListing(L"a/b", 10, L"x"));
  ASSERT_EQ(S_OK, file->Delete());
  auto r = Last();
  EXPECT_EQ(L"PUT", r.verb);
  EXPECT_EQ(L"<none>", HeaderText(r, kHeaderIf));  // the lock holds no token
  EXPECT_EQ(L"T", HeaderText(r, kHeaderDeleteElec));
  // Starts as the opposite of the expected value, so a getter that left it untouched would fail
  // the check. The same is done in the other tests of IsEmpty.
  VARIANT_BOOL empty = VARIANT_FALSE;
  file->get_IsEmpty(&empty);
  EXPECT_EQ(VARIANT_TRUE, empty);
  CComPtr<IDispatch> stream;
  // The listing gave a size of 10, so this refusal shows that Delete emptied the file object
  // itself, with the PUT as its last request and no new listing.
  EXPECT_EQ(kHrNoElectronicFile, file->get_ReadStream(&stream));
}

TEST_F(ElectFileTest, FileInformationIsReadOnceFromTheEntryPath) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVElectFile> file = FileOf(doc, FileListing(L"a/b", 10, L"x"));
  // The size here differs from the 10 in the listing, so the 123 checked below can only come from
  // this reply. The request goes to the entry by its id, not by its path.
  session_->AnswerTree(OneRow({I8(kIdContentLength, 123), Text(kIdFilePath, L"vol\\f1")}));
  CComPtr<IDispatch> info;
  ASSERT_EQ(S_OK, file->get_FileInfo(&info));
  EXPECT_EQ(L"/%2bHV/entry/7", Last().target);
  CComQIPtr<IHVFileInfo> fi(info);
  LONGLONG size = 0;
  CComBSTR path;
  fi->get_Size(&size);
  fi->get_Path(&path);
  EXPECT_EQ(123, size);
  EXPECT_STREQ(L"vol\\f1", path);
  // A size the server sends as text is a bad reply here.
  session_->AnswerTree(OneRow({Text(kIdContentLength, L"12"), Text(kIdFilePath, L"p")}));
  CComPtr<IDispatch> bad;
  // The second call sends a read of its own: it meets the new reply instead of repeating the first
  // result.
  EXPECT_EQ(kHrBadResponse, file->get_FileInfo(&bad));
}

TEST_F(ElectFileTest, UploadCarriesTheContentTypeOfItsFile) {
  hv::test::ScopedRegistry registry;
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, L".hvx", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                           nullptr));
  const wchar_t type[] = L"application/x-halvorn";
  // The size is in bytes and includes the terminating null, as the registry expects for a string
  // value. That is why sizeof is used and not the text length.
  RegSetValueExW(key, L"Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(type), sizeof type);
  RegCloseKey(key);
  // This key exists but has no "Content Type" value, a different case from an extension that has
  // no key at all.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, L".nothing", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &key, nullptr));
  RegCloseKey(key);
  // The rows follow the order in which sources are tried. The file's own MIME type comes first.
  // Without one, the extension is looked up, taken from the file or, if that is empty too, from
  // the import path. The registry row for .hvx and the system database row for pdf show the two
  // lookups, and application/octet-stream is left when neither gives a type.
  struct Case {
    const wchar_t* mime;
    const wchar_t* extension;
    const wchar_t* importPath;
    const wchar_t* expected;
  } cases[] = {
      {L"text/x-given", L"hvx", L"", L"text/x-given"},            // the file's own type wins
      {L"", L"hvx", L"", L"application/x-halvorn"},               // registered for the extension
      {L"", L".hvx", L"", L"application/x-halvorn"},              // with or without the dot
      {L"", L"nothing", L"", L"application/octet-stream"},        // a key without the value
      {L"", L"", L"/tmp/in/report.hvx", L"application/x-halvorn"},  // the imported file's extension
      {L"", L"", L"/tmp/a.b/report", L"application/octet-stream"},  // a dot in a folder name
      {L"", L"", L"", L"application/octet-stream"},
      {L"", L"pdf", L"", L"application/pdf"},  // nobody registered it: the system's MIME database
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, CHVElectFileWriteStream::ContentTypeFor(c.mime, c.extension, c.importPath))
        << c.extension << " " << c.importPath;
}

TEST_F(ElectFileTest, LineBreakInTheFilesTypeIsRefusedBeforeTheUpload) {
  // The type is sent as a header value, where a line break would end the line and turn "X-Other:
  // 1" into a header of its own. A bare line feed is tried as well as the full pair.
  for (const wchar_t* mime : {L"text/plain\r\nX-Other: 1", L"text/plain\nX-Other: 1"}) {
    CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
    LockDocument(doc, L"<t1>");
    CComQIPtr<IHVElectFile> file = FileOf(doc, FileListing(L"text/plain", 0, L"txt"));
    // The setter accepts the text; the refusal only comes when the stream is opened.
    ASSERT_EQ(S_OK, file->put_MimeType(CComBSTR(mime)));
    CComQIPtr<IHVElectFileWriteStream> stream = WriteStreamOf(file);
    size_t before = session_->RequestCount();
    EXPECT_EQ(E_INVALIDARG, stream->Open(16));
    // An equal count shows that the refusal came before anything was sent. The Write after it
    // shows that the failed Open left the stream closed.
    EXPECT_EQ(before, session_->RequestCount());
    EXPECT_EQ(kHrStreamNotOpen, stream->Write(Bytes(1)));
  }
}

TEST_F(ElectFileTest, ReadDataShapesItsArrays) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVElectFile> file = FileOf(doc, FileListing(L"a/b", 1000, L"x"));
  CComQIPtr<IHVElectFileReadStream> stream = ReadStreamOf(file);
  CComVariant data;
  EXPECT_EQ(kHrStreamNotOpen, stream->ReadData(10, &data));
  session_->AddAnswer(Download(std::string(1000, 'x')));
  ASSERT_EQ(S_OK, stream->Open());
  EXPECT_EQ(kHrStreamAlreadyOpen, stream->Open());
  // The body has 1000 bytes. The first three steps take 5 + 0 + 595 = 600 and the refused one
  // takes none, so 400 are left. Asking for 600 then returns those 400, and asking again returns
  // an empty array with S_OK: the end of the data is not an error. The steps depend on each other,
  // so a new one changes the lengths after it.
  struct Step {
    LONG asked;
    HRESULT result;
    LONG length;
  } steps[] = {
      {-5, S_OK, 5}, {0, S_OK, 0}, {595, S_OK, 595}, {-1048576, E_INVALIDARG, -1},  // 2 GB and more: refused
      {600, S_OK, 400}, {600, S_OK, 0},
  };
  for (const Step& s : steps) {
    CComVariant out;
    EXPECT_EQ(s.result, stream->ReadData(s.asked, &out)) << s.asked;
    // A length of -1 marks a step that fails and has no array to check.
    if (s.length >= 0) {
      ASSERT_EQ(VT_ARRAY | VT_UI1, out.vt);
      EXPECT_EQ(s.length, Length(out)) << s.asked;
    }
  }
  // Two-byte elements: a caller's buffer must be an array of bytes. The same array is used again
  // after Close, where the closed stream is reported instead.
  CComVariant shorts;
  shorts.vt = VT_ARRAY | VT_I2;
  shorts.parray = SafeArrayCreateVector(VT_I2, 0, 10);
  LONG got = 0;
  EXPECT_EQ(E_INVALIDARG, stream->ReadToBuffer(&shorts, &got));
  ASSERT_EQ(S_OK, stream->Close());
  EXPECT_TRUE(Last().ended);
  EXPECT_EQ(kHrStreamNotOpen, stream->ReadToBuffer(&shorts, nullptr));  // the open test comes first
}

TEST_F(ElectFileTest, ExportWritesExactlyTheBodyAndClosesTheStream) {
  hv::test::TempDir dir;
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVElectFile> file = FileOf(doc, FileListing(L"a/b", 300000, L"x"));
  CComQIPtr<IHVElectFileReadStream> stream = ReadStreamOf(file);
  std::string body(300000, '\0');
  // Because 31 is odd, any 256 bytes in a row take every value once, including zero and the
  // line-end characters. An export that treated the body as text would change it.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + 7);
  session_->AddAnswer(Download("first"));
  ASSERT_EQ(S_OK, stream->Open());
  // Export starts a download of its own and doesn't continue the open one, so it needs this second
  // answer. "first" must not show up in the file.
  session_->AddAnswer(Download(body));
  // The target already exists with other content, so comparing the whole file shows that it is
  // replaced and not appended to.
  std::filesystem::path out = dir.path() / "out.bin";
  { std::ofstream(out) << "old content that is longer than nothing"; }
  ASSERT_EQ(S_OK, stream->Export(CComBSTR(out.wstring().c_str())));
  std::ifstream in(out, std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, written);
  auto requests = session_->Requests();
  EXPECT_TRUE(requests[requests.size() - 2].ended);  // the open stream was closed first
  EXPECT_TRUE(requests.back().ended);
  CComVariant data;
  EXPECT_EQ(kHrStreamNotOpen, stream->ReadData(1, &data));
  EXPECT_EQ(E_INVALIDARG, stream->Export(CComBSTR(L"")));
}

// A write that fails in the middle of an export: no file is left, and the
// download is ended instead of staying open in the session.
TEST_F(ElectFileTest, FailedExportEndsItsRequestAndLeavesNoFile) {
  hv::test::TempDir dir;
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVElectFile> file = FileOf(doc, FileListing(L"a/b", 400000, L"x"));
  CComQIPtr<IHVElectFileReadStream> stream = ReadStreamOf(file);
  session_->AddAnswer(Download(std::string(400000, 'q')));
  // The file-size limit is this process's: it is put back at once, so
  // that the later cases (and the engines they start) may write freely.
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  // Passing the limit raises SIGXFSZ, which by default ends the process. With the signal ignored,
  // the write fails with an error that the export can report.
  rlimit old{};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
  // Half the body fits, so the export fails midway and not at its start. Only the soft limit is
  // lowered: an ordinary process can't raise its hard limit again, and the old value could then
  // not be restored.
  rlimit limit{200000, old.rlim_max};
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  std::filesystem::path out = dir.path() / "big.bin";
  // The result is kept and checked later, so that a failed check can't leave the test with the
  // limit still in force.
  HRESULT exported = stream->Export(CComBSTR(out.wstring().c_str()));
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old));
  std::signal(SIGXFSZ, oldSignal);
  EXPECT_EQ(kHrFileWrite, exported);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_TRUE(Last().ended);
  // The failed export left nothing open, so Close has nothing to do and succeeds.
  EXPECT_EQ(S_OK, stream->Close());
}

TEST_F(ElectFileTest, UploadSendsTheDeclaredSizeAndUpdatesTheFile) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  LockDocument(doc, L"<t1>");
  CComQIPtr<IHVElectFile> file = FileOf(doc, FileListing(L"text/plain", 0, L"txt"));
  CComQIPtr<IHVElectFileWriteStream> stream = WriteStreamOf(file);
  size_t before = session_->RequestCount();
  EXPECT_EQ(S_OK, stream->Close());  // never opened: nothing is sent
  EXPECT_EQ(before, session_->RequestCount());
  EXPECT_EQ(kHrStreamNotOpen, stream->Write(Bytes(1)));
  ASSERT_EQ(S_OK, stream->Open(2048));
  auto r = Last();
  EXPECT_EQ(L"PUT", r.verb);
  EXPECT_EQ(L"/Doc", r.target);
  // The length is known from Open alone, before the first Write. The caller has to state the full
  // size up front.
  EXPECT_EQ(2048u, r.bodyLength);
  EXPECT_EQ(L"(<t1>)", HeaderText(r, kHeaderIf));
  EXPECT_EQ(L"text/plain", HeaderText(r, kHeaderContentType));
  ASSERT_EQ(S_OK, stream->Write(Bytes(1024, 1)));
  CComVariant byRef;
  // byRef only points to this variant and doesn't own it, so `second` must stay alive during the
  // Write. Clearing a by-reference variant doesn't free what it points to, so the array is
  // destroyed once.
  CComVariant second = Bytes(1024, 2);
  byRef.vt = VT_BYREF | VT_VARIANT;
  byRef.pvarVal = &second;
  ASSERT_EQ(S_OK, stream->Write(byRef));
  // The refused text doesn't count towards the size: the two blocks still make exactly 1024 + 1024
  // = 2048 bytes, and Close succeeds.
  EXPECT_EQ(E_INVALIDARG, stream->Write(CComVariant(L"text")));
  ASSERT_EQ(S_OK, stream->Close());
  EXPECT_EQ(std::string(1024, '\1') + std::string(1024, '\2'), Last().upload);
  VARIANT_BOOL empty = VARIANT_TRUE;
  file->get_IsEmpty(&empty);
  EXPECT_EQ(VARIANT_FALSE, empty);
  // The listing gave size 0, and an empty file refuses a read stream. That this works, with a
  // length of 2048, shows that closing the upload updated the file object.
  CComQIPtr<IHVElectFileReadStream> reader = ReadStreamOf(file);
  LONGLONG length = 0;
  reader->get_DataLength(&length);
  EXPECT_EQ(2048, length);
}

TEST_F(ElectFileTest, WriteBeyondTheDeclaredSizeFailsAndCloseEndsTheRequest) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVElectFile> file = FileOf(doc, FileListing(L"a/b", 0, L"x"));
  CComQIPtr<IHVElectFileWriteStream> stream = WriteStreamOf(file);
  ASSERT_EQ(S_OK, stream->Open(10));
  ASSERT_EQ(S_OK, stream->Write(Bytes(6)));
  // Six bytes are already written, and five more would make 11 of the declared 10. The write is
  // refused instead of being cut to the four that would fit.
  EXPECT_EQ(kHrInvalidStreamState, stream->Write(Bytes(5)));
  EXPECT_EQ(kHrNoResponse, stream->Close());  // the upload stopped short: no reply
  EXPECT_TRUE(Last().ended);
  VARIANT_BOOL empty = VARIANT_FALSE;
  file->get_IsEmpty(&empty);
  EXPECT_EQ(VARIANT_TRUE, empty);  // a failed upload leaves the size
  EXPECT_EQ(S_OK, stream->Close());  // nothing is left open
}

TEST_F(ElectFileTest, ImportUploadsTheFileInChunks) {
  hv::test::TempDir dir;
  std::filesystem::path in = dir.path() / "scan.hvx";
  std::string content(300000, '\0');
  // 251 is prime, so the pattern doesn't line up with chunks whose size is a power of two: offset
  // 65536 holds 25, not 0. A chunk sent twice or out of order would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  { std::ofstream(in, std::ios::binary) << content; }
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVElectFile> file = FileOf(doc, FileListing(L"", 0, L""));
  CComQIPtr<IHVElectFileWriteStream> stream = WriteStreamOf(file);
  // Both refusals come before the good import on the same stream, so they also show that a failed
  // import leaves it usable.
  EXPECT_EQ(kHrFileRead, stream->Import(CComBSTR((dir.path() / "missing").wstring().c_str())));
  EXPECT_EQ(E_INVALIDARG, stream->Import(CComBSTR(L"")));
  ASSERT_EQ(S_OK, stream->Import(CComBSTR(in.wstring().c_str())));
  auto r = Last();
  EXPECT_EQ(300000u, r.bodyLength);
  EXPECT_EQ(content, r.upload);
  EXPECT_TRUE(r.ended);
  // The listing gives neither a type nor an extension and this test registers nothing for .hvx, so
  // the default type is left.
  EXPECT_EQ(L"application/octet-stream", HeaderText(r, kHeaderContentType));
}

TEST_F(ElectFileTest, StreamsAreIStreams) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVElectFile> file = FileOf(doc, FileListing(L"a/b", 5, L"x"));
  CComQIPtr<IStream> reader(ReadStreamOf(file));
  ASSERT_TRUE(reader);
  session_->AddAnswer(Download("hello"));
  char buffer[16] = {};
  ULONG read = 0;
  // The buffer has room for 16 bytes but the body has only five. A short read still returns S_OK,
  // and `read` tells how many bytes are valid.
  ASSERT_EQ(S_OK, reader->Read(buffer, sizeof buffer, &read));  // opens on first use
  EXPECT_EQ(5u, read);
  EXPECT_EQ(std::string("hello"), std::string(buffer, read));
  STATSTG stat{};
  reader->Stat(&stat, 0);
  EXPECT_EQ(5u, stat.cbSize.QuadPart);
  CComQIPtr<IStream> writer(WriteStreamOf(file));
  ULARGE_INTEGER size;
  size.QuadPart = 3;
  // The upload must know its size before the first byte. Through IStream the size comes from
  // SetSize, where the other interface takes it in Open.
  ASSERT_EQ(S_OK, writer->SetSize(size));
  ULONG written = 0;
  ASSERT_EQ(S_OK, writer->Write("abc", 3, &written));
  EXPECT_EQ(3u, written);
  // Commit completes the upload here; no Close is called, and the request has ended.
  ASSERT_EQ(S_OK, writer->Commit(0));
  EXPECT_EQ("abc", Last().upload);
  EXPECT_TRUE(Last().ended);
}

}  // namespace
}  // namespace repoclient::content::testing
