// The clients over IKSProcessEx with scripted hosts: the forwarding rule's
// restart and repetition, what a new host is given, the final failures,
// the full-page client's host choice and result files.
#include <filesystem>
#include <thread>

#include "fixture.h"
#include "glyphclient.h"
#include "hvbatch/batch_page.h"
#include "hvbatch/registration.h"
#include "ksinterfaces80.h"
#include "objidl_marshal.h"

namespace glyphclient::test {
namespace {

// Nothing reads this array; gnu::used makes the compiler keep it all the same, so the addresses in
// it remain references that the linker has to resolve and the three definitions end up in the test
// program.
[[gnu::used]] const void* const kLinked[] = {&hv::idl::lib::KSINTERFACESLib, &hv::idl::lib::KSINTERFACES80Lib,
                                             reinterpret_cast<const void*>(&hv::rpc::QuitApartment)};

// The length is given because the text holds zero bytes: built from the bare literal, the string
// would stop after FF FE 6F. The six bytes are the UTF-16LE byte order mark followed by "ok".
const std::string kHostText("\xFF\xFEo\0k\0", 6);

// Adds the batch objects' module to the base fixture, since the pages, markup and text items
// handed to the IKSProcessEx clients come from it. Tests register hosts themselves, so that each
// decides which hosts its client can find.
class ExClientTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    batch_ = hv::batch::RegisterBatchObjects(HV_BATCH_OBJECTS);
    ASSERT_NE(batch_, nullptr);
  }
  void TearDown() override {
    // The base goes first: it waits until the objects of its own modules have ended, and those may
    // still hold pages or markup whose code lives in the batch module. gtest runs TearDown even
    // after a fatal failure in SetUp, so the handle can be null here.
    ClientTest::TearDown();
    if (batch_) FreeLibrary(batch_);
  }
  // A failed creation is reported but does not end the test, and the pointer returned is then
  // null. That is why callers assert on it before the first call.
  CComPtr<IKSProcessEx> MakeEx(const wchar_t* prog_id) {
    CComPtr<IKSProcessEx> p;
    EXPECT_EQ(p.CoCreateInstance(prog_id, nullptr, CLSCTX_INPROC_SERVER), S_OK) << Narrow(prog_id);
    return p;
  }
  CComPtr<IKSXMLMarkup> Markup(const std::wstring& text) {
    CComPtr<IKSXMLMarkup> m;
    EXPECT_EQ(m.CoCreateInstance(L"KSObjects.KSXMLMarkup.1"), S_OK);
    EXPECT_EQ(m->SetDocument(CComBSTR(text.c_str())), S_OK);
    return m;
  }
  // Both arguments go into the XML unescaped, so they must not contain quotes, ampersands or angle
  // brackets. Settings(L"First", L"German") gives a process named First whose property bag holds
  // the single property Language=German.
  static std::wstring Settings(const wchar_t* name, const wchar_t* language) {
    return std::wstring(L"<Process Name=\"") + name +
           L"\"><PropertyBag><Property Name=\"Language\" Type=\"8\" Value=\"" + language +
           L"\"/></PropertyBag></Process>";
  }
  // A template because a page's text and loc items have different interfaces that both offer
  // GetPath. It keeps two cases apart: no item gives "(none)", while an item without a path gives
  // an empty string.
  template <class Item>
  static std::string ItemPath(Item* item) {
    if (!item) return "(none)";
    CComBSTR p;
    item->GetPath(&p);
    return p ? Narrow(std::wstring(p)) : std::string();
  }
  CComPtr<CComObject<hv::batch::CBatchPage>> Page(const std::string& image) {
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the page is made. Its content is just the word "image", which is enough for scripted
    // hosts.
    std::ofstream(Path(image)) << "image";
    return hv::batch::MakeBatchPage(Wide(Path(image)));
  }

  HMODULE batch_ = nullptr;
};

struct ForwarderCase {
  const char* name;
  const wchar_t* client;
  const wchar_t* host;
  // Returned when the repeated call fails like a dead host too; final_text is the error text that
  // goes with it.
  HRESULT final_code;
  const wchar_t* final_text;
  HRESULT missing_page;  // Process without a page
  bool sets_flag;        // the page image's flag before the host runs
};

// gtest finds this function by its name and prints the case through it; without it a failure would
// show the struct as raw bytes.
void PrintTo(const ForwarderCase& c, std::ostream* os) { *os << c.name; }

class Forwarder : public ExClientTest, public ::testing::WithParamInterface<ForwarderCase> {};

// The five script entries are used up in order across restarts: the first Process takes "crash"
// and "ok", the second both 800706BE failures, the third the refusal. The counts are running
// totals from the log, so each check builds on the one before.
TEST_P(Forwarder, DeadHostIsReplacedWithTheKeptSettingsAndTheCallRepeatedOnce) {
  const ForwarderCase& c = GetParam();
  RegisterFakeEx(c.host, false);
  CComPtr<IKSProcessEx> client = MakeEx(c.client);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->put_Properties(CComBSTR(L"Dpi"), CComVariant(300)), S_OK);
  ASSERT_EQ(client->LoadProperties(Markup(Settings(L"First", L"German"))), S_OK);
  auto page = Page("p1.tif");
  VARIANT_BOOL result = VARIANT_FALSE;

  // Page by page: the host dies and the repetition succeeds; the host
  // fails twice; the host refuses.
  Script("west", {"crash", "ok", "fail 800706BE", "fail 800706BE", "fail 80070005"});
  // The host dies in the call: a new host program, the call repeated.
  ASSERT_EQ(client->Process(page, &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  // The page exposes its image as an interface, and the flag is a field of the implementing class.
  // The cast holds only for pages from MakeBatchPage, whose image is a CBatchImage.
  EXPECT_EQ(static_cast<CComObject<hv::batch::CBatchImage>*>(page->image.p)->flag, c.sets_flag);
  EXPECT_EQ(Count("west", "start"), 2u);
  EXPECT_EQ(Count("west", "create"), 2u);
  EXPECT_EQ(Count("west", "load"), 2u) << "the snapshot loaded into the new host";
  EXPECT_EQ(Count("west", "put Dpi=300"), 2u) << "the record replayed";
  CComBSTR name;
  // The name is asked of the current host, and the replacement can know "First" only from the
  // settings loaded into it again.
  ASSERT_EQ(client->get_Name(&name), S_OK);
  EXPECT_STREQ(name, L"First");

  // Failing again after the restart: replaced a second time, the class's
  // message.
  EXPECT_EQ(client->Process(page, &result), c.final_code);
  EXPECT_EQ(ErrorText(), c.final_text);
  // Two more than before: one new host object ahead of the repetition and another after the
  // repetition failed, each given the record and the snapshot again.
  EXPECT_EQ(Count("west", "create"), 4u);
  EXPECT_EQ(Count("west", "put Dpi=300"), 4u);
  EXPECT_EQ(Count("west", "load"), 4u);

  // A failure that is not a dead host's is the caller's, no restart.
  EXPECT_EQ(client->Process(page, &result), E_ACCESSDENIED);
  EXPECT_EQ(Count("west", "create"), 4u);

  EXPECT_EQ(client->Process(nullptr, &result), c.missing_page);
}

// The last argument turns the case name into the test's suffix, so names must be unique and made
// of letters, digits or underscores. The host ProgID in a row must be the one that row's client
// looks up, or the client finds no host.
INSTANTIATE_TEST_SUITE_P(
    Clients, Forwarder,
    ::testing::Values(ForwarderCase{"zone", L"GlyphzoneWrapperEx.KSProcessEx", L"Glyphzone.KSProcessEx",
                                    H(0x8004006B), L"Failed to Zone OCR the current image.", E_INVALIDARG, false},
                      ForwarderCase{"rotation", L"GlyphturnWrapperEx.KSProcessEx.1", L"KSGlyphturn.KSProcessEx",
                                    H(0x80040065), L"Failed to create rotate process.", E_POINTER, true}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ExClientTest, RecordKeepsOneEntryPerNameAndTheSnapshotOnlyFollowsSuccessfulLoads) {
  RegisterFakeEx(L"Glyphzone.KSProcessEx", false);
  CComPtr<IKSProcessEx> client = MakeEx(L"GlyphzoneWrapperEx.KSProcessEx");
  // "Dpi" is put twice and "DPI" once, to show that a later value replaces the earlier one under
  // the same spelling while another spelling is an entry of its own.
  for (auto [name, value] : {std::pair{L"Dpi", L"100"}, {L"Dpi", L"200"}, {L"DPI", L"300"}})
    ASSERT_EQ(client->put_Properties(CComBSTR(name), CComVariant(value)), S_OK);
  ASSERT_EQ(client->LoadProperties(Markup(Settings(L"Loaded", L"German"))), S_OK);
  // The reversed range 9-1 makes the load fail. Had the refused markup replaced the snapshot, the
  // host started after the crash would not report the name "Loaded".
  EXPECT_EQ(client->LoadProperties(Markup(L"<Process Name=\"Refused\"><PageRange Range=\"9-1\"/></Process>")),
            E_INVALIDARG);
  Script("west", {"crash"});
  VARIANT_BOOL result = VARIANT_FALSE;
  // The script holds one action only, so the repeated call runs past its end, where the host
  // answers with success.
  ASSERT_EQ(client->Process(Page("p.tif"), &result), S_OK);
  CComBSTR name;
  ASSERT_EQ(client->get_Name(&name), S_OK);
  EXPECT_STREQ(name, L"Loaded");
  // Once from the original put and not replayed, because 200 had taken its place in the record.
  // The two surviving entries are seen twice: once when put, once when replayed to the new host.
  EXPECT_EQ(Count("west", "put Dpi=100"), 1u);
  EXPECT_EQ(Count("west", "put Dpi=200"), 2u);
  EXPECT_EQ(Count("west", "put DPI=300"), 2u);
}

// Creating the client succeeds without a host, and the failure comes with the first call that
// needs one. It is not remembered: the same client object works as soon as the registration
// exists.
TEST_F(ExClientTest, HostThatIsNotRegisteredFailsEveryCallUntilItIs) {
  CComPtr<IKSProcessEx> client = MakeEx(L"GlyphzoneWrapperEx.KSProcessEx");
  ASSERT_TRUE(client);
  CComBSTR name;
  EXPECT_TRUE(FAILED(client->get_Name(&name)));
  EXPECT_NE(ErrorText(), L"(none)");
  RegisterFakeEx(L"Glyphzone.KSProcessEx", false);
  EXPECT_EQ(client->put_Name(CComBSTR(L"Now")), S_OK);
  EXPECT_EQ(client->get_Name(&name), S_OK);
  EXPECT_STREQ(name, L"Now");
}

TEST_F(ExClientTest, ClientsAreFreeThreadedAndNameTheirOwnClassWithinTheProcess) {
  // The full-page client creates its hosts on construction and needs this one registered. The
  // other two clients can be created with no host at all.
  RegisterFakeEx(L"glyphwest.KSProcessEx", false);
  const std::pair<const wchar_t*, const CLSID*> clients[] = {
      {L"GlyphzoneWrapperEx.KSProcessEx", &CLSID_OCRKSExtractionProcessEx},
      {L"GlyphturnWrapperEx.KSProcessEx", &CLSID_GlyphturnEx},
      {L"glyphclientEx.KSProcessEx", &CLSID_OCRKSProcessEx}};
  for (const auto& [prog_id, clsid] : clients) {
    SCOPED_TRACE(Narrow(prog_id));
    CComPtr<IKSProcessEx> client = MakeEx(prog_id);
    ASSERT_TRUE(client);
    CComQIPtr<IMarshal> marshal(client);
    ASSERT_TRUE(marshal);
    CLSID cid{};
    // An object that left this answer to the system's free-threaded marshaler would name the
    // marshaler's class for the in-process context; each client has to name its own.
    EXPECT_EQ(marshal->GetUnmarshalClass(IID_IKSProcessEx, client, MSHCTX_INPROC, nullptr, 0, &cid), S_OK);
    EXPECT_EQ(cid, *clsid);
    CComQIPtr<ISupportErrorInfo> info(client);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IKSProcessEx), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    // Both pointers may hold references on the client, so they are dropped before the count below
    // is taken.
    marshal.Release();
    info.Release();
    std::vector<std::thread> threads;
    // Eight threads make 2000 queries each, and every pointer is released at the end of its round.
    // Over these 16000 pairs a count that is not updated atomically would be likely to drift from
    // its start.
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          CComPtr<IDispatch> d;
          client->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d));
        }
      });
    for (auto& t : threads) t.join();
    // The calls go through the raw pointer because CComPtr's arrow operator hides AddRef and
    // Release. AddRef raises the count to 2, and Release then returns the 1 that belongs to this
    // test.
    client.p->AddRef();
    EXPECT_EQ(client.p->Release(), 1u) << "exactly the test's reference is left";
  }
}

// ---- the full-page client ----

class FullPage : public ExClientTest {
 protected:
  void RegisterHosts(bool east) {
    RegisterFakeEx(L"glyphwest.KSProcessEx", false);
    if (east) RegisterFakeEx(L"glypheast.KSProcessEx", true);
  }
  // The role whose host recognised the last page.
  std::string Served(size_t west_before, size_t east_before) const {
    // Compares the page counts with those taken before the call. Exactly one host must have gained
    // pages; if both or neither did, the text returned matches no expectation.
    size_t west = Pages("west"), east = Pages("east");
    if (west > west_before && east == east_before) return "west";
    if (east > east_before && west == west_before) return "east";
    return "both or none";
  }
  size_t Pages(const char* role) const {
    size_t n = 0;
    // rfind with position 0 can match only at the start of the line, so this counts the lines that
    // begin with "expage", whatever paths follow.
    for (const auto& l : HostLog(role)) n += l.rfind("expage", 0) == 0;
    return n;
  }
  // Each call uses a fresh image name, p1.tif, p2.tif and so on, so that result files of earlier
  // pages never take the names beside the new image.
  std::string ProcessOnce(IKSProcessEx* client) {
    size_t west = Pages("west"), east = Pages("east");
    VARIANT_BOOL result = VARIANT_FALSE;
    EXPECT_EQ(client->Process(Page("p" + std::to_string(++pages_) + ".tif"), &result), S_OK);
    return Served(west, east);
  }
  int pages_ = 0;
};

TEST_F(FullPage, LanguageChoosesTheHost) {
  RegisterHosts(true);
  CComPtr<IKSProcessEx> client = MakeEx(L"glyphclientEx.KSProcessEx");
  ASSERT_TRUE(client);
  EXPECT_EQ(Count("west", "create"), 1u);
  EXPECT_EQ(Count("east", "create"), 1u) << "both hosts at construction";
  EXPECT_EQ(ProcessOnce(client), "west");
  // The property name and the language are both in lower case here and still choose the Asian
  // host, so neither comparison depends on case.
  ASSERT_EQ(client->put_Properties(CComBSTR(L"language"), CComVariant(L"korean")), S_OK);
  EXPECT_EQ(ProcessOnce(client), "east");
  ASSERT_EQ(client->put_Properties(CComBSTR(L"Language"), CComVariant(L"Zulu")), S_OK);
  // Putting a language outside the Asian ones switches back to the western host. Loading one, as
  // at the end of this test, does not.
  EXPECT_EQ(ProcessOnce(client), "west");
  // Loaded settings with an Asian language: the western host loads them,
  // the Asian host is told the language and serves from then on.
  ASSERT_EQ(client->LoadProperties(Markup(Settings(L"Batch", L"Chinese Simplified"))), S_OK);
  EXPECT_EQ(Count("west", "load"), 1u);
  EXPECT_EQ(Count("east", "load"), 0u);
  EXPECT_EQ(Count("east", "put Language=Chinese Simplified"), 1u);
  EXPECT_EQ(ProcessOnce(client), "east");
  // A western language loaded now does not switch back.
  ASSERT_EQ(client->LoadProperties(Markup(Settings(L"Batch", L"German"))), S_OK);
  EXPECT_EQ(ProcessOnce(client), "east");
}

TEST_F(FullPage, WithoutTheAsianHostAsianLanguagesStayWithTheWesternHost) {
  RegisterHosts(false);
  CComPtr<IKSProcessEx> client = MakeEx(L"glyphclientEx.KSProcessEx");
  ASSERT_TRUE(client);
  ASSERT_EQ(client->put_Properties(CComBSTR(L"Language"), CComVariant(L"Japanese")), S_OK);
  EXPECT_EQ(ProcessOnce(client), "west");
}

TEST_F(FullPage, ResultFilesAreNamedBeforeTheHostRunsAndExistAfterIt) {
  RegisterHosts(false);
  CComPtr<IKSProcessEx> client = MakeEx(L"glyphclientEx.KSProcessEx");
  VARIANT_BOOL result = VARIANT_FALSE;
  // Free names beside the image, given to new items before the host runs.
  auto page = Page("p1.tif");
  // No script exists yet, so the host answers with success and writes its text. Its log line
  // carries both paths, which shows that the names were set on the page before the call reached
  // it.
  ASSERT_EQ(client->Process(page, &result), S_OK);
  EXPECT_EQ(ItemPath(page->text.p), Path("p1.txt"));
  EXPECT_EQ(ItemPath(page->loc.p), Path("p1.loc"));
  EXPECT_EQ(Count("west", "expage " + Path("p1.txt") + " " + Path("p1.loc")), 1u);
  EXPECT_EQ(Bytes(Path("p1.txt")), kHostText);

  // A taken name keeps its file; the result goes to a new name beside it.
  std::ofstream(Path("p2.txt")) << "the caller's";
  page = Page("p2.tif");
  ASSERT_EQ(client->Process(page, &result), S_OK);
  EXPECT_EQ(Bytes(Path("p2.txt")), "the caller's");
  const std::string text = ItemPath(page->text.p);
  EXPECT_NE(text, Path("p2.txt"));
  EXPECT_EQ(fs::path(text).parent_path(), dir_.path());
  EXPECT_EQ(Bytes(text), kHostText);

  // A host that answers without writing them: both files all the same.
  Script("west", {"ok", "ok", "garbage", "fail 80070005"});
  // The host picks its action by the number of pages served so far. The two leading "ok" entries
  // stand for p1 and p2, which are already done, so p3 gets "garbage" and p4 the refusal.
  page = Page("p3.tif");
  // The severity bit of this code is clear, so it is no failure in COM's terms, and the client
  // hands it to the caller unchanged.
  EXPECT_EQ(client->Process(page, &result), H(0x0000BEEF));
  EXPECT_TRUE(fs::exists(Path("p3.loc")));
  EXPECT_EQ(fs::file_size(Path("p3.loc")), 0u);

  // An item the caller set: its file is removed before the host runs, and
  // after a refusal the caller finds an empty one.
  std::ofstream(Path("mine.txt")) << "earlier";
  page = Page("p4.tif");
  CComPtr<IKSTextFile> item;
  ASSERT_EQ(item.CoCreateInstance(L"KSObjects.KSTextFile"), S_OK);
  item->SetPath(CComBSTR(Wide(Path("mine.txt")).c_str()));
  page->text = item;
  EXPECT_EQ(client->Process(page, &result), E_ACCESSDENIED);
  // The page must still carry the very object the caller set, not a new item with the same path.
  EXPECT_EQ(page->text, item);
  EXPECT_EQ(Bytes(Path("mine.txt")), "");
  EXPECT_TRUE(fs::exists(Path("p4.loc")));
}

struct FullPageRestartCase {
  const char* name;
  std::vector<std::string> script;
  HRESULT result;
  // How often the Asian host's program starts in all, the first start included.
  size_t starts;
  bool files;  // the page keeps its items and both files exist
};

void PrintTo(const FullPageRestartCase& c, std::ostream* os) { *os << c.name; }

class FullPageRestart : public FullPage, public ::testing::WithParamInterface<FullPageRestartCase> {};

TEST_P(FullPageRestart, RepeatsOnceAndDetachesTheResultsWhenItFailsAgain) {
  const FullPageRestartCase& c = GetParam();
  RegisterHosts(true);
  CComPtr<IKSProcessEx> client = MakeEx(L"glyphclientEx.KSProcessEx");
  ASSERT_EQ(client->put_Properties(CComBSTR(L"Language"), CComVariant(L"Japanese")), S_OK);
  // Written after the client has created its hosts but before the first page, so the first entry
  // applies to that page.
  Script("east", c.script);
  // The text's name beside the image is taken: the client makes a new file.
  std::ofstream(Path("p1.txt")) << "the caller's";
  auto page = Page("p1.tif");
  VARIANT_BOOL result = VARIANT_FALSE;
  EXPECT_EQ(client->Process(page, &result), c.result);
  EXPECT_EQ(Bytes(Path("p1.txt")), "the caller's");
  // Counts the text files whose names start with "hvi", the prefix of files the client makes when
  // the plain name is taken. Each comparison adds 0 or 1.
  size_t made = 0;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    made += e.path().filename().string().rfind("hvi", 0) == 0 && e.path().extension() == ".txt";
  EXPECT_EQ(made, c.files ? 1u : 0u) << "a file the client made is removed when the page fails";
  EXPECT_EQ(Count("east", "start"), c.starts);
  EXPECT_EQ(Count("west", "start"), 1u);
  // The sum reduces to the number of creations. It is compared with creations and not with starts,
  // because a host object can be replaced while its program keeps running.
  EXPECT_EQ(Count("east", "put Language=Japanese"), 1u + Count("east", "create") - 1u)
      << "every new Asian host is told the language";
  // The double negation turns the smart pointer into a bool, so that it can be compared with the
  // expected flag.
  EXPECT_EQ(!!page->text, c.files);
  EXPECT_EQ(!!page->loc, c.files);
  EXPECT_EQ(fs::exists(Path("p1.loc")), c.files);
  if (c.result == H(0x8004006A)) {
    EXPECT_EQ(ErrorText(), L"Failed to OCR the current image.");
  }
}

// In failedTwice the host only returns a dead host's code and its process lives on, so there is
// one start. In crashTwice there are three: the first, one for the repetition, and one after that
// crashed too. A refusal is not repeated, and the page keeps its items.
INSTANTIATE_TEST_SUITE_P(
    Hosts, FullPageRestart,
    ::testing::Values(FullPageRestartCase{"crashOnce", {"crash"}, S_OK, 2, true},
                      FullPageRestartCase{"failedTwice", {"fail 800706BE", "fail 800706BE"}, H(0x8004006A), 1, false},
                      FullPageRestartCase{"crashTwice", {"crash", "crash"}, H(0x8004006A), 3, false},
                      FullPageRestartCase{"refused", {"fail 80070005"}, E_ACCESSDENIED, 1, true}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace glyphclient::test
