// The zone client over a scripted zone host: the result data object, the
// document's invalid fields, restarts that give a new host object the kept
// properties and zones, and the kept zones with their saved form.
#include <thread>

#include "fixture.h"
#include "hvcommon/memory_stream.h"

namespace glyphclient::test {
namespace {

// Taking these addresses makes the test program refer to both symbols, so the linker keeps the
// code that defines them. The attribute stops the compiler from dropping the otherwise unread
// array.
[[gnu::used]] const void* const kLinked[] = {&hv::idl::lib::KSINTERFACESLib,
                                             reinterpret_cast<const void*>(&hv::rpc::QuitApartment)};

class Zones : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // The scripted host stands behind this program id, and the tests steer and count it under the
    // name "west".
    RegisterHost(L"glyphwest.KSExtractionProcess", L"{49274e00-03e3-47e0-b757-5e9256f562b6}", FAKE_WEST);
  }
  CComPtr<IKSExtractionProcess> MakeZoneClient() {
    CComPtr<IKSExtractionProcess> p;
    // ASSERT_EQ needs a function returning void, so a failed creation is only recorded here and
    // the caller gets a null pointer.
    EXPECT_EQ(p.CoCreateInstance(L"glyphclient.KSExtractionProcess", nullptr, CLSCTX_INPROC_SERVER), S_OK);
    return p;
  }
  static CComPtr<IKSZone> Zone(const wchar_t* name) {
    CComPtr<IKSZone> z;
    EXPECT_EQ(z.CoCreateInstance(L"zonebook.KSZone.1", nullptr, CLSCTX_ALL), S_OK);
    z->put_Name(CComBSTR(name));
    return z;
  }
  // A page whose document has the fields given as (name, value) pairs.
  CComPtr<IKSPage> PageWithDocument(const std::vector<std::pair<const wchar_t*, const wchar_t*>>& fields,
                                    CComPtr<IKSDocument>& document) {
    CComPtr<IKSPage> page = MakePage("form.tif");
    // The document goes back through the reference parameter, so that the test can read its marks
    // after the page was processed.
    EXPECT_EQ(document.CoCreateInstance(L"zonebook.KSDocument.1", nullptr, CLSCTX_ALL), S_OK);
    for (const auto& [name, value] : fields) document->put_Field(CComBSTR(name), CComBSTR(value));
    page->put_Document(document);
    return page;
  }
  static std::vector<std::wstring> InvalidFields(IKSDocument* document) {
    CComVariant v;
    std::vector<std::wstring> out;
    // A failed read and a value that is not an array of variants both give an empty list, the same
    // answer as a document without marks.
    if (FAILED(document->get_Property(CComBSTR(L"INVALIDFIELDS"), &v)) || v.vt != (VT_ARRAY | VT_VARIANT)) return out;
    // These starting bounds leave the loop empty if the bounds cannot be read. The upper bound is
    // inclusive, hence the <= below.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(v.parray, 1, &lo);
    SafeArrayGetUBound(v.parray, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
      CComVariant e;
      SafeArrayGetElement(v.parray, &i, &e);
      // An element that is not a string becomes "?", which matches no expected field name.
      out.push_back(e.vt == VT_BSTR ? e.bstrVal : L"?");
    }
    return out;
  }
};

// A zone's measured and required confidence, whether the client is asked to check them, and
// whether fields should then be marked.
struct ConfidenceCase {
  const char* name;
  LONG current, required;
  bool check;
  bool marks;
};
// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const ConfidenceCase& c, std::ostream* os) { *os << c.name; }

class Confidence : public Zones, public ::testing::WithParamInterface<ConfidenceCase> {};

// The client holds zone Z1, and two of the three fields refer to it between dollar signs. "$z1$"
// counts as well as "$Z1$", so the match ignores case, while "plain" refers to no zone and must
// stay unmarked.
TEST_P(Confidence, FieldsUsingTheZoneAreMarkedOnce) {
  const ConfidenceCase& c = GetParam();
  CComPtr<IKSExtractionProcess> client = MakeZoneClient();
  ASSERT_TRUE(client);
  ASSERT_EQ(client->AddZone(Zone(L"Z1")), S_OK);
  client->put_Properties(CComBSTR(L"Name"), CComVariant(L"Z1"));
  client->put_Properties(CComBSTR(L"CURRENTCONFIDENCE"), CComVariant(c.current));
  client->put_Properties(CComBSTR(L"CONFIDENCE"), CComVariant(c.required));
  client->put_Properties(CComBSTR(L"INVALIDFIELDS"), CComVariant(c.check));
  CComPtr<IKSDocument> document;
  CComPtr<IKSPage> page =
      PageWithDocument({{L"Total", L"sum of $z1$"}, {L"Date", L"plain"}, {L"Sum", L"x$Z1$y"}}, document);
  // The second run works on the same document. If marks were simply appended, the list would
  // become Total, Sum, Total, Sum and the comparison would fail.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    CComVariant result;
    ASSERT_EQ(client->ProcessPage(page, &result), S_OK);
    ASSERT_EQ(result.vt, VT_ARRAY | VT_VARIANT);
    // One zone was added, so its data object is looked for at index 0.
    LONG at = 0;
    CComVariant element;
    ASSERT_EQ(SafeArrayGetElement(result.parray, &at, &element), S_OK);
    CComQIPtr<IKSData> data(element.pdispVal);
    ASSERT_TRUE(data);
    CComBSTR name;
    data->get_Name(&name);
    EXPECT_EQ(std::wstring(name), L"Z1");
    if (c.marks) {
      EXPECT_EQ(InvalidFields(document), (std::vector<std::wstring>{L"Total", L"Sum"}));
    } else {
      EXPECT_TRUE(InvalidFields(document).empty());
    }
  }
}

// With 60 against a required 80 the fields are marked. A current value of -1 is also below 80 but
// must not mark, and "notChecked" repeats the 60 and 80 with checking off.
INSTANTIATE_TEST_SUITE_P(Zones, Confidence,
                         ::testing::Values(ConfidenceCase{"below", 60, 80, true, true},
                                           ConfidenceCase{"notMeasured", -1, 80, true, false},
                                           ConfidenceCase{"above", 90, 80, true, false},
                                           ConfidenceCase{"notChecked", 60, 80, false, false}),
                         [](const auto& i) { return std::string(i.param.name); });

struct ZoneRestartCase {
  const char* name;
  std::vector<std::string> script;
  HRESULT result;
  size_t restarts;
};
void PrintTo(const ZoneRestartCase& c, std::ostream* os) { *os << c.name; }

class ZoneRestart : public Zones, public ::testing::WithParamInterface<ZoneRestartCase> {};

// The zone reaches the host once from AddZone and once more for each restart. The property is
// counted only as "DPI", the spelling used when it is given again; the caller's own call is logged
// as "Dpi", so the expected count has no extra one.
TEST_P(ZoneRestart, NewHostObjectGetsTheKeptPropertiesAndZones) {
  const ZoneRestartCase& c = GetParam();
  Script("west", c.script);
  CComPtr<IKSExtractionProcess> client = MakeZoneClient();
  ASSERT_EQ(client->AddZone(Zone(L"Z1")), S_OK);
  ASSERT_EQ(client->put_Properties(CComBSTR(L"Dpi"), CComVariant(300)), S_OK);
  CComVariant result;
  HRESULT hr = client->ProcessPage(MakePage("form.tif"), &result);
  EXPECT_EQ(hr, c.result) << std::hex << hr;
  EXPECT_EQ(Count("west", "addzone Z1"), 1 + c.restarts);
  EXPECT_EQ(Count("west", "put DPI=300"), c.restarts);
  if (c.result == H(0x8004006B)) {
    EXPECT_EQ(ErrorText(), L"Failed to Zone OCR the current image.");
  }
}

// "failOnce" shows that a used-up script lets the next call succeed. "failTwice" therefore makes
// no third call: the host object is replaced after each failure, giving two restarts, and the
// client then reports its own error.
INSTANTIATE_TEST_SUITE_P(
    Zones, ZoneRestart,
    ::testing::Values(ZoneRestartCase{"failOnce", {"fail 80004005"}, S_OK, 1},
                      ZoneRestartCase{"failTwice", {"fail 80004005", "fail 8000FFFF"}, H(0x8004006B), 2},
                      ZoneRestartCase{"callFailedIsNotRestarted", {"fail 800706BE"}, H(0x800706BE), 0},
                      ZoneRestartCase{"notRestartable", {"fail 80070005"}, E_ACCESSDENIED, 0}),
    [](const auto& i) { return std::string(i.param.name); });

// One client fills and saves its zones, and a second loads the saved bytes. Both talk to the same
// scripted host log, so the counts at the end cover the two together.
TEST_F(Zones, NullZonesAreDroppedAndTheSavedFormCountsItsRecords) {
  CComPtr<IStream> stream = hv::common::MemoryStream();
  {
    CComPtr<IKSExtractionProcess> client = MakeZoneClient();
    ASSERT_EQ(client->AddZone(Zone(L"Z1")), S_OK);
    // Neither the null nor the data object below may enter the kept list. Their return values are
    // left open; only the later count of zones matters.
    client->AddZone(nullptr);
    CComPtr<IKSData> not_a_zone;
    ASSERT_EQ(not_a_zone.CoCreateInstance(L"zonebook.KSData.1", nullptr, CLSCTX_ALL), S_OK);
    client->AddZone(not_a_zone);
    ASSERT_EQ(client->AddZone(Zone(L"Z2")), S_OK);
    ASSERT_EQ(client->AddZone(Zone(L"Z3")), S_OK);
    ASSERT_EQ(client->RemoveZone(CComBSTR(L"Z3")), S_OK);
    CComVariant zones;
    ASSERT_EQ(client->get_Zones(&zones), S_OK);
    ASSERT_EQ(zones.vt, VT_ARRAY | VT_VARIANT);
    LONG hi = -1;
    SafeArrayGetUBound(zones.parray, 1, &hi);
    EXPECT_EQ(hi, 1);  // Z1 and Z2
    CComQIPtr<IPersistStreamInit> persist(client);
    ASSERT_EQ(persist->Save(stream, TRUE), S_OK);
  }
  std::string bytes = hv::common::StreamBytes(stream);
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 4), "zone");  // the host's state
  // The count of zones follows the host's state as four bytes, lowest first: 02 00 00 00 is 2. The
  // explicit length is needed because the literal contains zero bytes.
  EXPECT_EQ(bytes.substr(4, 4), std::string("\x02\0\0\0", 4));
  CComPtr<IKSExtractionProcess> client = MakeZoneClient();
  CComQIPtr<IPersistStreamInit> persist(client);
  ASSERT_EQ(persist->Load(hv::common::MemoryStream(bytes)), S_OK);
  // The test itself removes only Z3, so this removal of Z1 comes from the client's own work. Z1
  // and Z2 are added twice, first by AddZone and then for the loaded client.
  EXPECT_EQ(Count("west", "removezone Z1"), 1u);
  EXPECT_EQ(Count("west", "addzone Z1"), 2u);
  EXPECT_EQ(Count("west", "addzone Z2"), 2u);
  EXPECT_EQ(Count("west", "removezone Z3"), 1u);
}

// Eight threads make 2000 query and release pairs each, 16000 in all, on one object. A lost update
// in its counter would leave the final count off by at least one.
TEST_F(Zones, ClientsCountReferencesFromEveryThread) {
  RegisterHost(L"Glyphturn80.KSProcess", L"{f18baf57-abf7-4da0-8a6a-6a0802a4836c}", FAKE_WEST);
  for (const wchar_t* prog_id : {L"glyphclient.KSExtractionProcess", L"GlyphturnWrapper80.KSProcess"}) {
    CComPtr<IDispatch> client;
    ASSERT_EQ(client.CoCreateInstance(prog_id, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          // The pointer's destructor releases the reference at the end of each pass, so every
          // thread leaves the count as it found it.
          CComPtr<IPersist> p;
          client->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&p));
        }
      });
    for (auto& t : threads) t.join();
    // CComPtr's arrow operator hides AddRef and Release, so the raw pointer is used. The count
    // goes from 1 to 2 and back, and Release returns the 1 that the test still holds.
    client.p->AddRef();
    EXPECT_EQ(client.p->Release(), 1u);
  }
}

}  // namespace
}  // namespace glyphclient::test
