// The module's classes as a caller meets them: registered by the module,
// made by ProgID through the registry and used by vtable and by name
// through IDispatch.
#include <gtest/gtest.h>

#include <string>

#include "atlbase.h"
#include "hvtesting/scoped_registry.h"
#include "objbase.h"
#include "repoclient.h"
#include "winbase.h"

namespace {

// Tests the built module from outside, the way a COM client reaches it. The fixture loads the
// library, lets it register its classes and starts COM; each test then creates objects by ProgID
// and reads members by name with GetByName. Failures are checked at two levels: the return value
// of Invoke, and the member's own HRESULT in EXCEPINFO. Objects are locals of the test bodies, so
// they are released before TearDown closes COM and unloads the module.
class Classes : public testing::Test {
 protected:
  // Registration has to succeed before a test body runs, because the ProgID lookups depend on the
  // entries it writes. A failed assertion here ends SetUp, and the test framework then skips the
  // body.
  void SetUp() override {
    std::string path = REPOCLIENT_MODULE;
    // Each byte of the path becomes one wide character, which gives the right name only for ASCII
    // paths.
    module_ = LoadLibraryW(std::wstring(path.begin(), path.end()).c_str());
    ASSERT_NE(module_, nullptr);
    auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, "DllRegisterServer"));
    ASSERT_EQ(registerServer(), S_OK);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  // COM is closed first, while the module's code is still mapped; unloading first would leave COM
  // holding class objects whose code is gone.
  void TearDown() override {
    CoUninitialize();
    if (module_) FreeLibrary(module_);
  }
  // A property read by name through IDispatch.
  static HRESULT GetByName(IDispatch* object, const wchar_t* name, VARIANT* result, EXCEPINFO* error = nullptr) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    // A name the object does not know fails here, before any call is made. That keeps a missing
    // member distinct from a member that exists and fails, which Invoke reports as
    // DISP_E_EXCEPTION.
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // The flag asks for a property get without arguments, so methods need their own Invoke call.
    // When error is given and the result is DISP_E_EXCEPTION, the strings in it belong to the
    // caller, who must free them.
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, result, error, nullptr);
  }

  // As a member it is constructed before SetUp registers the classes and destroyed after TearDown
  // has unloaded the module.
  hv::test::ScopedRegistry registry_;
  HMODULE module_ = nullptr;
};

// Each row ties a ProgID to the class id it must resolve to and to one interface the new object
// must offer. Where a class has two rows, the versioned one often asks for another interface:
// repoclient.Folder is made as IHVFolder and repoclient.Folder.1 as IHVHasTemplate, both from
// CLSID_HVFolder.
TEST_F(Classes, EachProgIdMakesItsClass) {
  struct Case {
    const wchar_t* progId;
    IID iid;
    CLSID clsid;
  } cases[] = {
      {L"repoclient.Database", IID_IHVDatabase, CLSID_HVDatabase},
      {L"repoclient.Database.1", IID_IHVObject, CLSID_HVDatabase},
      {L"repoclient.Server", IID_IHVServer, CLSID_HVServer},
      {L"repoclient.Server.1", IID_IHVServer, CLSID_HVServer},
      {L"repoclient.ErrorObject", IID_IHVErrorObject, CLSID_HVErrorObject},
      {L"repoclient.ErrorObject.1", IID_IHVErrorObject, CLSID_HVErrorObject},
      {L"repoclient.Connection", IID_IHVConnection, CLSID_HVConnection},
      {L"repoclient.Connection.1", IID_IHVObject, CLSID_HVConnection},
      {L"repoclient.Application", IID_IHVApplication, CLSID_HVApplication},
      {L"repoclient.Application.1", IID_IHVApplication, CLSID_HVApplication},
      {L"repoclient.Catalog", IID_IHVCatalog, CLSID_HVCatalog},
      {L"repoclient.Catalog.1", IID_IHVObject, CLSID_HVCatalog},
      {L"repoclient.Folder", IID_IHVFolder, CLSID_HVFolder},
      {L"repoclient.Folder.1", IID_IHVHasTemplate, CLSID_HVFolder},
      {L"repoclient.Document", IID_IHVDocument, CLSID_HVDocument},
      {L"repoclient.Document.1", IID_IHVLockable, CLSID_HVDocument},
      {L"repoclient.Shortcut", IID_IHVShortcut, CLSID_HVShortcut},
      {L"repoclient.Shortcut.1", IID_IHVEntry, CLSID_HVShortcut},
      {L"repoclient.Lock", IID_IHVLock, CLSID_HVLock},
      {L"repoclient.Lock.1", IID_IHVLock, CLSID_HVLock},
      {L"repoclient.FolderStats", IID_IHVFolderStats, CLSID_HVFolderStats},
      {L"repoclient.FolderStats.1", IID_IHVLockable, CLSID_HVFolderStats},
      {L"repoclient.PLockData", IID_IHVPLockData, CLSID_HVPLockData},
      {L"repoclient.PLockData.1", IID_IHVObject, CLSID_HVPLockData},
      {L"repoclient.HVPLockListing", IID_IHVPLockListing, CLSID_HVPLockListing},
      {L"repoclient.HVPLockListing.1", IID_IHVListing, CLSID_HVPLockListing},
      {L"repoclient.LinkType", IID_IHVLinkType, CLSID_HVLinkType},
      {L"repoclient.LinkType.1", IID_IHVObject, CLSID_HVLinkType},
      {L"repoclient.VersionHistory", IID_IHVVersionHistory, CLSID_HVVersionHistory},
      {L"repoclient.VersionHistory.1", IID_IHVObject, CLSID_HVVersionHistory},
      {L"repoclient.DocumentVersion", IID_IHVDocumentVersion, CLSID_HVDocumentVersion},
      {L"repoclient.DocumentVersion.1", IID_IHVObject, CLSID_HVDocumentVersion},
      {L"repoclient.VersionControlInfo", IID_IHVVersionControlInfo, CLSID_HVVersionControlInfo},
      {L"repoclient.VersionControlInfo.1", IID_IHVObject, CLSID_HVVersionControlInfo},
      {L"repoclient.VersionData", IID_IHVVersionData, CLSID_HVVersionData},
      {L"repoclient.VersionData.1", IID_IHVLockable, CLSID_HVVersionData},
      {L"repoclient.VersionGroup", IID_IHVVersionGroup, CLSID_HVVersionGroup},
      {L"repoclient.VersionGroup.1", IID_IHVObject, CLSID_HVVersionGroup},
      {L"repoclient.CommonStamp", IID_IHVCommonStamp, CLSID_HVCommonStamp},
      {L"repoclient.CommonStamp.1", IID_IHVObject, CLSID_HVCommonStamp},
      {L"repoclient.StickyNoteRevision", IID_IHVStickyNoteRevision, CLSID_HVStickyNoteRevision},
      {L"repoclient.StickyNoteRevision.1", IID_IHVObject, CLSID_HVStickyNoteRevision},
      {L"repoclient.AuditEvent", IID_IHVAuditEvent, CLSID_HVAuditEvent},
      {L"repoclient.AuditEvent.1", IID_IHVObject, CLSID_HVAuditEvent},
      {L"repoclient.HVAuditLog", IID_IHVAuditLog, CLSID_HVAuditLog},
      {L"repoclient.HVAuditLog.1", IID_IHVAuditLog, CLSID_HVAuditLog},
      {L"repoclient.RecordMgrProperties", IID_IHVRecordMgrProperties, CLSID_HVRecordMgrProperties},
      {L"repoclient.RecordMgrProperties.1", IID_IHVObject, CLSID_HVRecordMgrProperties},
      {L"repoclient.Cycle", IID_IHVCycle, CLSID_HVCycle},
      {L"repoclient.Cycle.1", IID_IHVObject, CLSID_HVCycle},
      {L"repoclient.AnnualCycleDef", IID_IHVAnnualCycleDef, CLSID_HVAnnualCycleDef},
      {L"repoclient.WeeklyCycleDef.1", IID_IHVWeeklyCycleDef, CLSID_HVWeeklyCycleDef},
      {L"repoclient.Event", IID_IHVEvent, CLSID_HVEvent},
      {L"repoclient.CutoffCriterion", IID_IHVCutoffCriterion, CLSID_HVCutoffCriterion},
      {L"repoclient.Location.1", IID_IHVLocation, CLSID_HVLocation},
      {L"repoclient.RetentionSchedule", IID_IHVRetentionSchedule, CLSID_HVRetentionSchedule},
      {L"repoclient.Transfer.1", IID_IHVTransfer, CLSID_HVTransfer},
      {L"repoclient.RecordFolderProperties", IID_IHVRecordFolderProperties, CLSID_HVRecordFolderProperties},
      {L"repoclient.RecordFolderProperti.1", IID_IHVLockable, CLSID_HVRecordFolderProperties},
      {L"repoclient.RecordProperties.1", IID_IHVRecordProperties, CLSID_HVRecordProperties},
      {L"repoclient.RecordSeriesProperties.1", IID_IHVRecordSeriesProperties, CLSID_HVRecordSeriesProperties},
  };
  for (const Case& c : cases) {
    CLSID clsid{};
    // An unresolved ProgID ends the whole test, as there would be no class to create; the rows
    // after it are not tried. The text is looked up exactly as the table spells it.
    ASSERT_EQ(CLSIDFromProgID(c.progId, &clsid), S_OK) << c.progId;
    EXPECT_EQ(clsid, c.clsid);
    // Declared inside the loop so that each object is released before the next row creates its
    // own.
    CComPtr<IUnknown> object;
    // The pointer returned is for the row's interface, yet an IUnknown smart pointer can hold it:
    // every COM interface starts with the three IUnknown methods, and releasing is all that is
    // done with it.
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, c.iid, reinterpret_cast<void**>(&object)), S_OK)
        << c.progId;
  }
}

// A repository object made without a connection still answers Name, while Path fails with
// 0x80040304. The test also checks which interfaces the object claims to report rich errors for.
TEST_F(Classes, AnEmptyRepositoryAnswersByName) {
  CComPtr<IDispatch> database;
  ASSERT_EQ(database.CoCreateInstance(L"repoclient.Database"), S_OK);
  CComVariant name;
  ASSERT_EQ(GetByName(database, L"Name", &name), S_OK);
  // Either an empty variant or a string is accepted; the content of the string is not checked.
  EXPECT_TRUE(name.vt == VT_BSTR || name.vt == VT_EMPTY);
  CComVariant path;
  EXCEPINFO error{};
  // DISP_E_EXCEPTION shows that the name was found and the getter itself failed; the getter's own
  // code is then in scode.
  EXPECT_EQ(GetByName(database, L"Path", &path, &error), DISP_E_EXCEPTION);
  EXPECT_EQ(error.scode, static_cast<HRESULT>(0x80040304u));
  // The caller owns the strings Invoke put into EXCEPINFO. Those left unset are null from the
  // initializer, which SysFreeString accepts.
  SysFreeString(error.bstrSource);
  SysFreeString(error.bstrDescription);
  SysFreeString(error.bstrHelpFile);
  CComQIPtr<ISupportErrorInfo> support(database);
  ASSERT_TRUE(support);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IHVDatabase), S_OK);
  // The counter-check: S_FALSE is a success code, so the two answers can only be told apart by
  // comparing the exact value.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IHVServer), S_FALSE);
}

// Nothing has been set on this server object, and IsStandalone must still succeed and give false
// rather than fail.
TEST_F(Classes, AServerMadeByProgIdHasNoName) {
  CComPtr<IDispatch> server;
  ASSERT_EQ(server.CoCreateInstance(L"repoclient.Server"), S_OK);
  CComVariant standalone;
  ASSERT_EQ(GetByName(server, L"IsStandalone", &standalone), S_OK);
  // The type is checked as well, because boolVal means something only in a VT_BOOL variant.
  EXPECT_EQ(standalone.vt, VT_BOOL);
  EXPECT_EQ(standalone.boolVal, VARIANT_FALSE);
}

TEST_F(Classes, TheApplicationAnswersByName) {
  CComPtr<IDispatch> application;
  ASSERT_EQ(application.CoCreateInstance(L"repoclient.Application"), S_OK);
  CComVariant xml;
  ASSERT_EQ(GetByName(application, L"UseXmlOnly", &xml), S_OK);
  // Only the type is fixed here; either value of the setting passes.
  EXPECT_EQ(xml.vt, VT_BOOL);
  CComVariant version;
  // E_NOTIMPL is expected as the plain return value, not wrapped in DISP_E_EXCEPTION as for the
  // repository's Path.
  EXPECT_EQ(GetByName(application, L"Version", &version), E_NOTIMPL);
}

// Names are resolved through three interfaces of the same object: the IDispatch it was created
// with, IHVEntry and IHVLockable. A dispatch implementation that knew only the members of one
// interface would fail one of these reads.
TEST_F(Classes, NewEntriesAnswerByNameThroughEveryInterface) {
  struct Case {
    const wchar_t* progId;
    LONG entryType;
    bool shortcut;
  } cases[] = {{L"repoclient.Folder", 0, false}, {L"repoclient.Document", -2, false},
               {L"repoclient.Shortcut", -1, true}};
  for (const Case& c : cases) {
    CComPtr<IDispatch> entry;
    ASSERT_EQ(entry.CoCreateInstance(c.progId), S_OK) << c.progId;
    CComQIPtr<IHVEntry> asEntry(entry);
    ASSERT_TRUE(asEntry);
    CComVariant type, shortcut, path;
    // Goes through the IHVEntry pointer on purpose, while IsShortcut below uses the pointer from
    // creation.
    ASSERT_EQ(GetByName(asEntry, L"EntryType", &type), S_OK);
    EXPECT_EQ(type.lVal, c.entryType) << c.progId;
    ASSERT_EQ(GetByName(entry, L"IsShortcut", &shortcut), S_OK);
    // Compared with VARIANT_FALSE because a true VARIANT_BOOL is -1, which would not equal a C++
    // true.
    EXPECT_EQ(shortcut.boolVal != VARIANT_FALSE, c.shortcut) << c.progId;
    CComVariant locked;
    // The temporary smart pointer lives until the end of the full expression, so the interface
    // stays referenced during the call.
    ASSERT_EQ(GetByName(CComQIPtr<IHVLockable>(entry), L"IsLocked", &locked), S_OK);
    EXPECT_EQ(locked.boolVal, VARIANT_FALSE);
    // A new entry is not identified.
    EXCEPINFO error{};
    CComVariant dirty;
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"CheckIsDirty")};
    // CheckIsDirty is invoked as a method, so GetByName, which asks for a property get, cannot be
    // used and its two steps are written out.
    ASSERT_EQ(entry->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(entry->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &dirty, &error, nullptr),
              DISP_E_EXCEPTION);
    EXPECT_EQ(error.scode, static_cast<HRESULT>(0x80040304u));
    SysFreeString(error.bstrSource);
    SysFreeString(error.bstrDescription);
    SysFreeString(error.bstrHelpFile);
  }
}

// Made through COM, the version and lock classes stand for nothing on a
// server: what needs one says so by name, the rest answers what it holds.
TEST_F(Classes, VersionClassesMadeByProgIdAnswerByName) {
  // Several classes appear with both outcomes, which shows that the failure belongs to the member
  // and not to the object: LinkType answers SourceName but fails ID with 0x80040304, and
  // VersionGroup answers LatestVersionNumber but fails Count.
  struct Case {
    const wchar_t* progId;
    const wchar_t* member;
    HRESULT scode;  // S_OK: answered
  } cases[] = {
      {L"repoclient.PLockData", L"IsLocked", static_cast<HRESULT>(0x80040304u)},
      {L"repoclient.PLockData", L"Entry", S_OK},
      {L"repoclient.LinkType", L"SourceName", S_OK},
      {L"repoclient.LinkType", L"ID", static_cast<HRESULT>(0x80040304u)},
      {L"repoclient.VersionControlInfo", L"IsCheckedOut", static_cast<HRESULT>(0x80040304u)},
      {L"repoclient.VersionHistory", L"Count", static_cast<HRESULT>(0x80040304u)},
      {L"repoclient.DocumentVersion", L"EntryID", static_cast<HRESULT>(0x80040304u)},
      {L"repoclient.VersionData", L"Version", S_OK},
      {L"repoclient.VersionData", L"IsLatestVersion", static_cast<HRESULT>(0x80040304u)},
      {L"repoclient.VersionGroup", L"LatestVersionNumber", S_OK},
      {L"repoclient.VersionGroup", L"Count", static_cast<HRESULT>(0x80040304u)},
      {L"repoclient.HVPLockListing", L"RowCount", S_OK},
  };
  for (const Case& c : cases) {
    CComPtr<IDispatch> object;
    ASSERT_EQ(object.CoCreateInstance(c.progId), S_OK) << c.progId;
    CComVariant value;
    // Cleared for each row, so that neither the code nor the already freed strings of the previous
    // row are seen again.
    EXCEPINFO error{};
    HRESULT hr = GetByName(object, c.member, &value, &error);
    // For an answered member only the success counts; its value is not examined. In the other case
    // both the dispatch result and the member's code must match.
    if (c.scode == S_OK) {
      EXPECT_EQ(hr, S_OK) << c.progId << " " << c.member;
    } else {
      EXPECT_EQ(hr, DISP_E_EXCEPTION) << c.progId << " " << c.member;
      EXPECT_EQ(error.scode, c.scode) << c.progId << " " << c.member;
    }
    // Runs for both outcomes: after a success the fields are normally still null, and freeing null
    // does nothing.
    SysFreeString(error.bstrSource);
    SysFreeString(error.bstrDescription);
    SysFreeString(error.bstrHelpFile);
  }
}

}  // namespace
