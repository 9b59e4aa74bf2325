// The rotation client over a scripted host: the page is told to reload its
// bitmap after every host call, restartable failures give a new host the
// kept properties and the loaded state, and no process is ended.
#include <atomic>

#include "fixture.h"
#include "hvcommon/memory_stream.h"
#include "hvtesting/page_double.h"

namespace glyphclient::test {
namespace {

[[gnu::used]] const void* const kLinked[] = {&hv::idl::lib::KSINTERFACESLib,
                                             reinterpret_cast<const void*>(&hv::rpc::QuitApartment)};

// A page of the test's process that counts the operations set on it.  It
// lives on the heap: a host that dies may have its references to the page
// released by the cross-process layer after the test is done with it.
class CountingPage final : public hv::test::PageDouble<hv::test::HeapDispatch> {
 public:
  CountingPage() : PageDouble(L"page.tif", L"IMAGE") {}
  HRESULT put_Data(BSTR name, VARIANT v) override {
    if (name && std::wstring(name) == L"RELOAD_DIB" && v.vt == VT_UINT) ++reloads;
    return S_OK;
  }

  std::atomic<int> reloads{0};
};

class Rotation : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    RegisterHost(L"Glyphturn80.KSProcess", L"{f18baf57-abf7-4da0-8a6a-6a0802a4836c}", FAKE_WEST);
  }
  CComPtr<IKSProcess> MakeRotation() {
    CComPtr<IKSProcess> p;
    EXPECT_EQ(p.CoCreateInstance(L"GlyphturnWrapper80.KSProcess", nullptr, CLSCTX_INPROC_SERVER), S_OK);
    return p;
  }
};

struct RotationCase {
  const char* name;
  std::vector<std::string> script;
  HRESULT result;
  int reloads;
  size_t starts;
  size_t restarts;
};
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class RotationPages : public Rotation, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(RotationPages, ReloadsAfterEveryHostCall) {
  const RotationCase& c = GetParam();
  Script("west", c.script);
  CComPtr<IKSProcess> rotation = MakeRotation();
  ASSERT_EQ(rotation->put_Properties(CComBSTR(L"AutoOrientation"), CComVariant(true)), S_OK);
  CComPtr<CountingPage> page(new CountingPage);
  page.p->Release();  // the CComPtr's reference is the only one
  EXPECT_EQ(rotation->ProcessPage(page), c.result);
  EXPECT_EQ(page->reloads, c.reloads);
  EXPECT_EQ(Count("west", "start"), c.starts);
  // A new host object was given the kept property again.
  EXPECT_EQ(Count("west", "put AUTOORIENTATION=True") + Count("west", "put AUTOORIENTATION=-1"),
            c.restarts);
  if (c.result == H(0x80040065)) {
    EXPECT_EQ(ErrorText(), L"Failed to create rotate process.");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, RotationPages,
    ::testing::Values(RotationCase{"ok", {"ok"}, S_OK, 1, 1, 0},
                      RotationCase{"notRestartable", {"fail 80070005"}, E_ACCESSDENIED, 1, 1, 0},
                      RotationCase{"unavailableOnce", {"fail 800706BA"}, S_OK, 2, 1, 1},
                      RotationCase{"failTwice", {"fail 80004005", "fail 80004005"}, H(0x80040065), 2, 1, 2},
                      // A host dying in the call answers 0x800706BE, which this client does not restart on.
                      RotationCase{"crash", {"crash"}, H(0x800706BE), 1, 1, 0}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Rotation, FailedHostIsReplacedWithTheLoadedStateAndProperties) {
  CComPtr<IKSProcess> rotation = MakeRotation();
  // get_Properties before anything else starts the host.
  CComVariant pid;
  ASSERT_EQ(rotation->get_Properties(CComBSTR(L"PID"), &pid), S_OK);
  EXPECT_EQ(Count("west", "start"), 1u);
  ASSERT_EQ(rotation->put_Properties(CComBSTR(L"Dpi"), CComVariant(300)), S_OK);
  CComPtr<IStream> state = hv::common::MemoryStream(std::string("west"));
  CComQIPtr<IPersistStreamInit> persist(rotation);
  ASSERT_EQ(persist->Load(state), S_OK);
  // The host fails a property call: a new host object is made, given the
  // loaded state and the kept properties, and the call is not repeated.
  CComVariant value;
  EXPECT_EQ(rotation->get_Properties(CComBSTR(L"FAIL"), &value), H(0x80040065));
  EXPECT_EQ(ErrorText(), L"Failed to create rotate process.");
  EXPECT_EQ(Count("west", "load west"), 2u);  // the caller's load, then the restart's
  EXPECT_EQ(Count("west", "put Dpi=300"), 1u);
  EXPECT_EQ(Count("west", "put DPI=300"), 1u);
  CComPtr<CountingPage> page(new CountingPage);
  page.p->Release();
  EXPECT_EQ(rotation->ProcessPage(page), S_OK);
  EXPECT_EQ(page->reloads, 1);
}

TEST_F(Rotation, FixedAnswers) {
  CComPtr<IKSProcess> rotation = MakeRotation();
  VARIANT_BOOL supported = VARIANT_TRUE;
  EXPECT_EQ(rotation->SupportsDialog(2, &supported), S_OK);
  EXPECT_EQ(supported, VARIANT_FALSE);
  EXPECT_EQ(rotation->ShowDialog(0), E_NOTIMPL);
  EXPECT_EQ(rotation->ProcessPage(nullptr), E_POINTER);
  EXPECT_EQ(Count("west", "start"), 0u);  // nothing needed the host
}

}  // namespace
}  // namespace glyphclient::test
