// The process's properties, configurations and persisted stream.
#include "fixture.h"
#include "hvcommon/ks_exception.h"
#include "winreg.h"

namespace glypheast::test {
namespace {

// Sets the type by hand so that the value is a VT_I2 for certain, the type the tests read back
// through iVal.
CComVariant Short(SHORT v) {
  CComVariant r;
  r.vt = VT_I2;
  r.iVal = v;
  return r;
}

// `lower` is the index of the first element and decides where DelimiterList starts to write; in
// pvData the elements count from 0 whatever it is. The returned variant owns the array and frees
// it.
CComVariant VariantArray(LONG lower, const std::vector<CComVariant>& items) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, lower, static_cast<ULONG>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) VariantCopy(&static_cast<VARIANT*>(sa->pvData)[i], &items[i]);
  CComVariant v;
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = sa;
  return v;
}

// Anything but an array of variants gives an empty list. An element that is not a string becomes
// "?", so the count stays right and a wrong type shows in the comparison.
std::vector<std::wstring> Strings(const CComVariant& v) {
  std::vector<std::wstring> out;
  if (v.vt != (VT_ARRAY | VT_VARIANT)) return out;
  const VARIANT* e = static_cast<const VARIANT*>(v.parray->pvData);
  for (ULONG i = 0; i < v.parray->rgsabound[0].cElements; ++i) out.push_back(e[i].vt == VT_BSTR ? e[i].bstrVal : L"?");
  return out;
}

using Properties = ProcessTest;

TEST_F(Properties, DefaultsAsConstructed) {
  // Asked in small letters, and the next in capitals: property names are found without regard to
  // case.
  EXPECT_STREQ(Get(L"language").bstrVal, L"Korean");
  EXPECT_EQ(Get(L"ORIENTATION").iVal, 1);
  EXPECT_EQ(Get(L"NumericBiasWeight").lVal, 75);
  EXPECT_EQ(Get(L"SingleLine").boolVal, VARIANT_TRUE);
  EXPECT_STREQ(Get(L"ProgId").bstrVal, L"RADUD.ExpCtrl.1");
  EXPECT_EQ(process_->LanguageIndex(), 3);
  // The engine's value starts at 1 by itself and is not worked out from the stored Orientation of
  // 1; writing that 1 would make it 4.
  EXPECT_EQ(process_->OrientationValue(), 1);
  EXPECT_EQ(Strings(Get(L"LanguagesSupported")),
            (std::vector<std::wstring>{L"Japanese", L"Chinese Simplified", L"Chinese Traditional", L"Korean"}));
}

// The index is the position in LanguagesSupported, compared without regard to case. A name that is
// not there is stored with S_OK all the same, and the engine gets 3, Korean.
TEST_F(Properties, LanguageNamesPickTheEngineIndex) {
  struct Case {
    const wchar_t* name;
    LONG index;
  };
  for (const Case& c : {Case{L"Japanese", 0}, Case{L"JAPANESE", 0}, Case{L"jaPANese", 0},
                        Case{L"chinese simplified", 1}, Case{L"Chinese Traditional", 2}, Case{L"Korean", 3},
                        Case{L"German", 3}}) {
    ASSERT_EQ(Put(L"Language", CComVariant(c.name)), S_OK) << c.name;
    EXPECT_EQ(process_->LanguageIndex(), c.index) << c.name;
  }
  ASSERT_EQ(Put(L"Language", CComVariant(LONG(7))), S_OK);  // converted to "7": no such language
  EXPECT_EQ(process_->LanguageIndex(), 3);
}

TEST_F(Properties, OrientationWritesGiveTheEngineValue) {
  struct Case {
    const wchar_t* name;
    CComVariant value;
    LONG engine;
  };
  CComVariant autoOn(true), autoOff(false);
  // The cases run in order on one object. 1, 2 and 3 become 4, 3 and 2, and other numbers become
  // 1. AutoOrientation shares the same value: on gives 0, off gives 1, and whichever property was
  // written last decides.
  const Case cases[] = {{L"Orientation", Short(1), 4}, {L"Orientation", Short(2), 3}, {L"Orientation", Short(3), 2},
                        {L"Orientation", Short(0), 1}, {L"Orientation", Short(7), 1}, {L"AutoOrientation", autoOn, 0},
                        {L"Orientation", Short(3), 2}, {L"AutoOrientation", autoOff, 1}};
  for (const Case& c : cases) {
    ASSERT_EQ(Put(c.name, c.value), S_OK);
    EXPECT_EQ(process_->OrientationValue(), c.engine) << c.name << " " << c.value.iVal;
  }
}

TEST_F(Properties, StoredOnlyNamesAnswerTheirSuccessCode) {
  for (const wchar_t* name : {L"ProgID", L"CanDecolumnize", L"NumericBias", L"SingleLine", L"NumericBiasWeight"})
    EXPECT_EQ(Put(name, CComVariant(true)), 0x000007EC) << name;
  EXPECT_EQ(Get(L"NumericBias").boolVal, VARIANT_TRUE);
  for (const wchar_t* name : {L"Decolumnize", L"FastOcr"}) EXPECT_EQ(Put(name, CComVariant(true)), S_OK) << name;
  // These names are kept in the store and leave both engine values as they were.
  EXPECT_EQ(process_->LanguageIndex(), 3);
  EXPECT_EQ(process_->OrientationValue(), 1);
}

TEST_F(Properties, UnknownNamesFail) {
  // Writing does not create a property. The message quotes the name in capitals, the form in which
  // it is looked up.
  EXPECT_EQ(Put(L"InitOnce", CComVariant(true)), H(0x80040FA7));
  EXPECT_EQ(ErrorText(), L"Cannot insert \"INITONCE\" property.");
  HRESULT hr = S_OK;
  Get(L"NoSuch", &hr);
  // Reading an unknown name has its own code, apart from the one for writing.
  EXPECT_EQ(hr, H(0x80040FA2));
  EXPECT_EQ(ErrorText(), L"There is no property with the name \"NOSUCH\".");
}

TEST_F(Properties, DelimiterList) {
  CComVariant table = Get(L"DelimiterList");
  ASSERT_EQ(table.vt, VT_ARRAY | VT_VARIANT);
  // One entry for each value of a byte, which makes the character code the index.
  ASSERT_EQ(table.parray->rgsabound[0].cElements, 256u);
  const VARIANT* e = static_cast<const VARIANT*>(table.parray->pvData);
  // Entries are 1 for characters such as "0", "A" and "z", and 0 for a space, "/" or "[".
  for (int c : {0x30, 0x41, 0x7A, 0x8A, 0xC0, 0xFF}) EXPECT_EQ(e[c].bVal, 1) << c;
  for (int c : {0x20, 0x2F, 0x5B, 0x80, 0xD7, 0xDF, 0xF7}) EXPECT_EQ(e[c].bVal, 0) << c;

  // Written from index 0; elements of any type that converts.
  ASSERT_EQ(Put(L"DELIMITERLIST", VariantArray(0, {CComVariant(LONG(1)), CComVariant(L"1")})), S_OK);
  table = Get(L"DelimiterList");
  e = static_cast<const VARIANT*>(table.parray->pvData);
  EXPECT_EQ(e[0].bVal, 1);
  EXPECT_EQ(e[1].bVal, 1);
  EXPECT_EQ(e[0x20].bVal, 0);

  // 257 elements change nothing; a plain value and an unconvertible element fail.
  std::vector<CComVariant> ones(257, CComVariant(BYTE(1)));
  ASSERT_EQ(Put(L"DelimiterList", VariantArray(0, ones)), S_OK);
  table = Get(L"DelimiterList");
  // Entry 0x20 would be 1 if any of the 257 had been taken over in order. The call still answers
  // S_OK, so a caller cannot tell from it that nothing was written.
  EXPECT_EQ(static_cast<const VARIANT*>(table.parray->pvData)[0x20].bVal, 0);
  EXPECT_EQ(Put(L"DelimiterList", CComVariant(LONG(1))), H(0x800407EC));
  EXPECT_EQ(ErrorText(), L"Invalid data type.");
  // An element that cannot become a byte gives the same code as a value that is no array.
  EXPECT_EQ(Put(L"DelimiterList", VariantArray(0, {CComVariant(L"many")})), H(0x800407EC));
}

TEST_F(Properties, LanguagesSupportedAddsBehindTheFixedFour) {
  ASSERT_EQ(Put(L"LanguagesSupported", VariantArray(0, {CComVariant(L"Thai")})), S_OK);
  // The write succeeds, but reading gives the fixed four and not the added name.
  EXPECT_EQ(Strings(Get(L"LanguagesSupported")).size(), 4u);
  ASSERT_EQ(Put(L"Language", CComVariant(L"Thai")), S_OK);
  // An added language has no index of its own, so the engine stays with 3.
  EXPECT_EQ(process_->LanguageIndex(), 3);
  CComVariant object;
  object.vt = VT_UNKNOWN;
  object.punkVal = nullptr;
  // An element that is no string has a code of its own, while a plain value in place of an array
  // gives the general one for a wrong type.
  EXPECT_EQ(Put(L"LanguagesSupported", VariantArray(0, {object})), H(0x80040135));
  EXPECT_EQ(Put(L"LanguagesSupported", CComVariant(L"Thai")), H(0x800407EC));
}

TEST_F(Properties, DialogsAndZones) {
  VARIANT_BOOL yes = VARIANT_FALSE;
  EXPECT_EQ(object_->SupportsDialog(2, &yes), S_OK);
  EXPECT_EQ(yes, VARIANT_TRUE);
  EXPECT_EQ(object_->SupportsDialog(1, &yes), S_OK);
  // The flag was true from the call before, so this shows that it is written for a "no" as well.
  EXPECT_EQ(yes, VARIANT_FALSE);
  EXPECT_EQ(object_->SupportsDialog(2, nullptr), E_POINTER);
  EXPECT_EQ(object_->ShowDialog(0), E_NOTIMPL);
  CComVariant zones;
  EXPECT_EQ(object_->get_Zones(&zones), E_NOTIMPL);
  EXPECT_EQ(object_->AddZone(nullptr), E_NOTIMPL);
  EXPECT_EQ(object_->RemoveZone(nullptr), E_NOTIMPL);
}

using Configurations = ProcessTest;

TEST_F(Configurations, ListedInTheRegistryAndLoadedBack) {
  CComVariant names;
  // An empty list is an error here and not an empty array, so callers have to expect this code
  // before the first save.
  EXPECT_EQ(object_->GetConfigurations(&names), H(0x80040FA0));
  EXPECT_EQ(ErrorText(), L"No configurations.");
  EXPECT_EQ(object_->GetConfigurations(nullptr), E_POINTER);

  std::wstring a = Wide(Path("a.cfg")), b = Wide(Path("b.cfg"));
  ASSERT_EQ(Put(L"Language", CComVariant(L"Japanese")), S_OK);
  ASSERT_EQ(object_->SaveConfiguration(CComBSTR(a.c_str())), S_OK);
  ASSERT_EQ(Put(L"Language", CComVariant(L"Chinese Traditional")), S_OK);
  // The file is written anew and its name is listed once, as the two names below show.
  ASSERT_EQ(object_->SaveConfiguration(CComBSTR(a.c_str())), S_OK);  // saved again: the second wins
  ASSERT_EQ(object_->SaveConfiguration(CComBSTR(b.c_str())), S_OK);
  ASSERT_EQ(object_->GetConfigurations(&names), S_OK);
  std::vector<std::wstring> listed = Strings(names);
  // Sorted first because the order of the list is not part of what is tested.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::wstring>{a, b}));
  std::string bytes = Read(Path("a.cfg"));
  ASSERT_GE(bytes.size(), 24u);
  // Bytes 16 to 19 read as a little-endian number give 0x700. The length of 4 is passed because
  // the literal begins with a zero byte.
  EXPECT_EQ(bytes.substr(16, 4), std::string("\0\x07\0\0", 4));

  // Loading changes the store, not what the engine is given.
  ASSERT_EQ(Put(L"Language", CComVariant(L"Korean")), S_OK);
  ASSERT_EQ(object_->LoadConfiguration(CComBSTR(a.c_str())), S_OK);
  EXPECT_STREQ(Get(L"Language").bstrVal, L"Chinese Traditional");
  // The index still comes from the last Put, Korean, though the store now says Chinese
  // Traditional. Loading a stream is different and does set it.
  EXPECT_EQ(process_->LanguageIndex(), 3);

  EXPECT_EQ(object_->LoadConfiguration(CComBSTR(Wide(Path("missing.cfg")).c_str())), H(0x80040FA1));
}

TEST_F(Configurations, UnwritableFileIsAFailure) {
  EXPECT_EQ(object_->SaveConfiguration(CComBSTR(Wide(Path("no/such/dir/x.cfg")).c_str())), H(0x80040FA1));
  CComVariant names;
  // The name is listed only after the file has been written, so a failed save leaves the list
  // empty.
  EXPECT_EQ(object_->GetConfigurations(&names), H(0x80040FA0));  // nothing listed
}

TEST_F(Configurations, DamagedFileFailsCleanly) {
  std::wstring path = Wide(Path("bad.cfg"));
  ASSERT_EQ(object_->SaveConfiguration(CComBSTR(path.c_str())), S_OK);
  std::string bytes = Read(Path("bad.cfg"));
  // Cuts from the first bytes to one byte short of the end. Every one must fail with the same
  // code, so each read has to notice that the file has ended.
  for (size_t cut : {size_t(3), size_t(20), size_t(30), bytes.size() - 1}) {
    Write(Path("bad.cfg"), bytes.substr(0, cut));
    EXPECT_EQ(object_->LoadConfiguration(CComBSTR(path.c_str())), H(0x80040FA1)) << cut;
  }
  // Keeps the first 24 bytes and puts a length of 0x7FFFFFFF, low byte first, where the first
  // name's length is read. The file ends right behind it, so the length cannot be met.
  std::string huge = bytes.substr(0, 24) + std::string("\xFF\xFF\xFF\x7F", 4);  // a name of 2 GiB
  Write(Path("bad.cfg"), huge);
  EXPECT_EQ(object_->LoadConfiguration(CComBSTR(path.c_str())), H(0x80040FA1));
}

using Persistence = ProcessTest;

TEST_F(Persistence, StreamCarriesStoreAndDelimitersAndSetsTheLanguage) {
  ASSERT_EQ(Put(L"Language", CComVariant(L"Chinese Simplified")), S_OK);
  // An array from index 0x30 writes from there.
  ASSERT_EQ(Put(L"DelimiterList", VariantArray(0x30, {CComVariant(BYTE(0))})), S_OK);
  CComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  CComQIPtr<IPersistStreamInit> persist(object_);
  ASSERT_TRUE(persist);
  ASSERT_EQ(persist->Save(stream, TRUE), S_OK);
  ULARGE_INTEGER size{};
  ASSERT_EQ(persist->GetSizeMax(&size), S_OK);
  LARGE_INTEGER zero{};
  ULARGE_INTEGER end{};
  // Moving by 0 from the current place changes nothing and returns the position, which is the
  // number of bytes Save wrote.
  stream->Seek(zero, STREAM_SEEK_CUR, &end);
  // GetSizeMax has to be exact, not just large enough, so it must change along with what Save
  // writes.
  EXPECT_EQ(size.QuadPart, end.QuadPart);
  // Save leaves the stream at its end; Load reads from the current place and would find nothing
  // there.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);

  CComObject<CKSProcess>* other = nullptr;
  ASSERT_EQ(CComObject<CKSProcess>::CreateInstance(&other), S_OK);
  // Takes the first reference to the second object. Using a new one matters: its index is 3 until
  // the stream changes it to 1.
  CComPtr<IKSProcess> hold(other);
  CComQIPtr<IPersistStreamInit> load(hold);
  ASSERT_EQ(load->Load(stream), S_OK);
  EXPECT_EQ(other->LanguageIndex(), 1);
  CComVariant table;
  ASSERT_EQ(other->get_Properties(CComBSTR(L"DelimiterList"), &table), S_OK);
  EXPECT_EQ(static_cast<const VARIANT*>(table.parray->pvData)[0x30].bVal, 0);
  // The neighbour keeps its default of 1, so the array with lower bound 0x30 wrote that one entry
  // only.
  EXPECT_EQ(static_cast<const VARIANT*>(table.parray->pvData)[0x31].bVal, 1);
  CLSID clsid{};
  EXPECT_EQ(load->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_KSProcess);

  // A stream without the table's 256 bytes fails.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  ULARGE_INTEGER shorter;
  // One byte less is enough, since the table has to be there in full. This failure is E_FAIL and
  // not the code a damaged configuration file gives.
  shorter.QuadPart = end.QuadPart - 1;
  stream->SetSize(shorter);
  EXPECT_EQ(load->Load(stream), E_FAIL);
}

}  // namespace
}  // namespace glypheast::test
