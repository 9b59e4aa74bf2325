// The stream bases' own rules, through streams whose hooks a test
// controls: a hook that fails after the request started ends that request
// (export and import), and the VARIANT property helpers.
#include "content/read_stream.h"
#include "content/variant_property.h"
#include "content/write_stream.h"
#include "content_test_support.h"
#include "hvtesting/temp_dir.h"

#include <fstream>

namespace repoclient::content::testing {
namespace {

inline constexpr GUID kProbeIid = hv::GuidLiteral("1b0c9a57-33c4-4f5e-9a60-41d2f7c8e915");

// A read stream over one streamed "GET" of "/probe" whose StreamRead fails
// once `failAfter` bytes were delivered.
class ProbeReadStream : public CComObjectRootEx<CComMultiThreadModel>,
                        public IDispatchImpl<IHVReadStream>,
                        public IHVReadStreamImpl {
 public:
  BEGIN_COM_MAP(ProbeReadStream)
    COM_INTERFACE_ENTRY(IHVReadStream)
    COM_INTERFACE_ENTRY2(IDispatch, IHVReadStream)
  END_COM_MAP()
  GUID GetInterfaceId() override { return kProbeIid; }
  // The cast goes through IHVReadStream, the same path the COM map uses for IDispatch, so both
  // hand out the same interface pointer.
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVReadStream*>(this)); }
  // The interface and its implementation are separate base classes, so C++ does not join their
  // methods by itself. Each interface method is overridden here only to pass the call on.
  HRESULT ReadData(LONG a, VARIANT* d) override { return IHVReadStreamImpl::ReadData(a, d); }
  HRESULT ReadToBuffer(VARIANT* b, LONG* r) override { return IHVReadStreamImpl::ReadToBuffer(b, r); }
  HRESULT Open() override { return IHVReadStreamImpl::Open(); }
  HRESULT Close() override { return IHVReadStreamImpl::Close(); }
  HRESULT get_DataLength(LONGLONG* p) override { return IHVReadStreamImpl::get_DataLength(p); }
  HRESULT Export(BSTR p) override { return IHVReadStreamImpl::Export(p); }

  // The default is the largest DWORD, so a stream fails only when a test lowers it.
  DWORD failAfter = 0xFFFFFFFF;
  DWORD delivered = 0;

 protected:
  void StreamOpen() override {
    PropVal::List headers;
    // Counting starts again at every open, so a reopened stream gets its full allowance.
    delivered = 0;
    SessionStreamOpen(HttpUrlHvso(L"/probe"), headers);
  }
  void StreamRead(uint8_t* buffer, DWORD& count) override {
    // The limit is checked before reading, so the read that reaches it still succeeds and the next
    // one throws. The failure thus comes while the request is open and partly read.
    if (delivered >= failAfter) throw kHrBadResponse;
    SessionStreamRead(buffer, count);
    // `count` is read after the call, when it holds the number of bytes delivered and not the
    // buffer size asked for.
    delivered += count;
  }
  void StreamClose() override { SessionStreamClose(); }
};

// A write stream over one streamed "PUT" of "/probe" whose StreamWrite
// fails on its second chunk.
class ProbeWriteStream : public CComObjectRootEx<CComMultiThreadModel>,
                         public IDispatchImpl<IHVWriteStream>,
                         public IHVWriteStreamImpl {
 public:
  BEGIN_COM_MAP(ProbeWriteStream)
    COM_INTERFACE_ENTRY(IHVWriteStream)
    COM_INTERFACE_ENTRY2(IDispatch, IHVWriteStream)
  END_COM_MAP()
  bool IsIdentified() override { return true; }
  GUID GetInterfaceId() override { return kProbeIid; }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVWriteStream*>(this)); }
  HRESULT Write(VARIANT v) override { return IHVWriteStreamImpl::Write(v); }
  HRESULT Open(LONGLONG s) override { return IHVWriteStreamImpl::Open(s); }
  HRESULT Close() override { return IHVWriteStreamImpl::Close(); }
  HRESULT Import(BSTR p) override { return IHVWriteStreamImpl::Import(p); }

  int chunks = 0;
  std::vector<DWORD> sizes;

 protected:
  void StreamOpen(LONGLONG size) override {
    PropVal::List headers;
    // The size given at open is passed to the session as the length of the body, before any byte
    // is written.
    SessionStreamOpen(L"PUT", HttpUrlHvso(L"/probe"), headers, size);
  }
  void StreamWrite(const uint8_t* bytes, DWORD count) override {
    // The size is recorded before the throw, so the chunk that fails appears in `sizes` too.
    sizes.push_back(count);
    // The first chunk reaches the session and the second does not, which leaves the request
    // started but incomplete.
    if (++chunks == 2) throw kHrInvalidStreamState;
    SessionStreamWrite(bytes, count);
  }
  void StreamClose() override { SessionStreamClose(); }
};

class StreamBaseTest : public ContentTest {
 protected:
  template <class T>
  CComPtr<CComObject<T>> Probe() {
    CComObject<T>* object = nullptr;
    EXPECT_EQ(S_OK, CComObject<T>::CreateInstance(&object));
    // CComObject::CreateInstance returns an object with no references, so this smart pointer takes
    // the first one and owns the object from here on.
    CComPtr<CComObject<T>> held(object);
    // Without a connection the stream would have no session to send its request through, so this
    // must happen before any test opens it.
    held->InheritConnection(connection_);
    return held;
  }
};

TEST_F(StreamBaseTest, ExportWhoseReadFailsEndsItsRequest) {
  hv::test::TempDir dir;
  auto stream = Probe<ProbeReadStream>();
  // The body is 300,000 bytes, so stopping after 131,072 leaves data unread and the export cannot
  // finish by accident.
  stream->failAfter = 131072;
  hv::test::ScriptedSession::Answer answer;
  answer.rawBody = std::string(300000, 'r');
  session_->AddAnswer(answer);
  std::filesystem::path out = dir.path() / "x.bin";
  EXPECT_EQ(kHrBadResponse, stream->Export(CComBSTR(out.wstring().c_str())));
  // A failed export must not leave a partial file that looks like a finished one.
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_TRUE(Last().ended);
  // A request id of 0 means the stream holds no request any more, so nothing is left to be ended
  // twice.
  EXPECT_EQ(0u, stream->requestId());
}

TEST_F(StreamBaseTest, ImportWhoseWriteFailsEndsItsRequest) {
  hv::test::TempDir dir;
  std::filesystem::path in = dir.path() / "in.bin";
  { std::ofstream(in, std::ios::binary) << std::string(300000, 'w'); }
  auto stream = Probe<ProbeWriteStream>();
  EXPECT_EQ(kHrInvalidStreamState, stream->Import(CComBSTR(in.wstring().c_str())));
  // 300,000 bytes would need chunks of 131,072, 131,072 and 37,856; the third is missing because
  // the import stops at the failing second one.
  EXPECT_EQ((std::vector<DWORD>{131072, 131072}), stream->sizes);
  EXPECT_TRUE(Last().ended);
  // This is the length announced at open. Only the first 131,072 bytes were handed to the session.
  EXPECT_EQ(300000u, Last().bodyLength);
  EXPECT_FALSE(stream->isOpen());
}

TEST_F(StreamBaseTest, ImportChunksAndEmptyFiles) {
  hv::test::TempDir dir;
  std::filesystem::path empty = dir.path() / "empty.bin";
  { std::ofstream(empty, std::ios::binary); }
  auto stream = Probe<ProbeWriteStream>();
  ASSERT_EQ(S_OK, stream->Import(CComBSTR(empty.wstring().c_str())));
  // An empty file causes no write call, yet the request is still opened with length 0 and ended,
  // so the server receives an empty body.
  EXPECT_TRUE(stream->sizes.empty());
  EXPECT_EQ(0u, Last().bodyLength);
  EXPECT_TRUE(Last().ended);
  EXPECT_EQ(empty.wstring(), stream->importPath());
}

TEST_F(StreamBaseTest, VariantHelpersRecordAndLoad) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  IHVEntryImpl* owner = EntryImplOf(doc);
  ASSERT_NE(nullptr, owner);
  CComVariant field;
  ASSERT_EQ(S_OK, SetVariantProperty(&field, *owner, 210170, CComVariant(L"one"), false));
  // The second change uses the same property id, so it replaces the first in the owner's pending
  // changes, as the checks below show: the value is 42 and the property flag is set.
  ASSERT_EQ(S_OK, SetVariantProperty(nullptr, *owner, 210170, CComVariant(42), true));
  EXPECT_STREQ(L"one", field.bstrVal);  // a null field keeps no copy
  PendingChange change;
  ASSERT_TRUE(owner->GetPendingChange(210170, change));
  EXPECT_EQ(VT_I4, change.value.type);
  EXPECT_EQ(42, change.value.value.lVal);
  EXPECT_TRUE(change.asProperty);
  // An owner that is loaded answers its field without a request; a string
  // the caller's VARIANT held is freed first.
  owner->MarkPropertyLoaded(210170);
  size_t before = session_->RequestCount();
  CComVariant out(L"old");
  ASSERT_EQ(S_OK, GetVariantProperty(field, &out, *owner, 210170));
  EXPECT_STREQ(L"one", out.bstrVal);
  EXPECT_EQ(before, session_->RequestCount());
  EXPECT_EQ(E_POINTER, GetVariantProperty(field, nullptr, *owner, 210170));
}

}  // namespace
}  // namespace repoclient::content::testing
