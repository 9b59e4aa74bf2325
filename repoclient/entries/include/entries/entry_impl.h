// IHVEntryImpl, the common part of the folder, document and shortcut
// classes: the entry's cached properties, the IHVEntry members, the
// object-base hooks through which an entry reads all its columns with one
// "XREPORT" and writes its pending changes with one "PROPPATCH", and the
// operations that create, rename, move, copy and delete an entry.
//
// Two identity tests: an entry is *addressable* when a path is known or it
// is identified, and *identified* when it has an id, a GUID or the root
// mark and an attached lock object.  The object base gates its reads
// with its IsIdentified hook, which entries therefore answer with the
// addressability test; the members that act on the entry as a whole
// (rename, move, delete, the lock members ...) use IsEntityIdentified.
//
// Thread safety: registered "Both"; no lock of the entry's own (the
// object base serialises its own members); the session sends one request
// at a time.
#pragma once

#include <set>
#include <string>

#include "entries/lock.h"
#include "entries/wire_ids.h"

namespace repoclient {

class IHVEntryImpl : public IHVHasEntryLock {
 public:
  ~IHVEntryImpl() override;

  // ---- IHVEntry, in slot order ----
  virtual HRESULT get_Name(BSTR* pVal);
  virtual HRESULT get_DisplayName(BSTR* pVal);
  virtual HRESULT put_Name(BSTR newVal);
  virtual HRESULT get_ID(LONG* pVal);
  virtual HRESULT get_FullPath(BSTR* pVal);
  virtual HRESULT get_LastChanged(DATE* pVal);
  virtual HRESULT get_CreateDate(DATE* pVal);
  virtual HRESULT GetAllShortcuts(IDispatch** pVal);
  virtual HRESULT Move(IDispatch* NewParentFolder, VARIANT_BOOL AutoRename);
  virtual HRESULT CreateCopyOf(IDispatch* SourceEntry, BSTR Name, IDispatch* ParentFolder, VARIANT_BOOL AutoRename);
  virtual HRESULT get_IsShortcut(VARIANT_BOOL* pVal);
  virtual HRESULT get_EntryType(Entry_Type* pVal);
  virtual HRESULT get_ParentFolder(IDispatch** pVal);
  virtual HRESULT get_Rights(IDispatch** pVal);
  virtual HRESULT Delete();
  virtual HRESULT get_EffectiveRights(IDispatch** pVal);
  virtual HRESULT get_TagData(IDispatch** pVal);
  virtual HRESULT get_Flags(LONG* pVal);
  virtual HRESULT Dispose();
  virtual HRESULT get_ACLDisplayRights(IDispatch* Trustee, IDispatch** pVal);
  virtual HRESULT get_ACLDisplayRightsByName(BSTR Name, IDispatch** pVal);
  virtual HRESULT CheckIsDirty(VARIANT_BOOL* pVal);
  virtual HRESULT get_ShortName(BSTR* pVal);
  virtual HRESULT get_Activities(Sort_Direction SortDir, IDispatch** pVal);
  virtual HRESULT get_EntryGUID(BSTR* pVal);
  virtual HRESULT get_IsIndexed(VARIANT_BOOL* pVal);
  virtual HRESULT put_IsIndexed(VARIANT_BOOL newVal);
  virtual HRESULT get_IsNotIndexable(VARIANT_BOOL* pVal);
  virtual HRESULT put_IsNotIndexable(VARIANT_BOOL newVal);
  virtual HRESULT get_Color(OLE_COLOR* pVal);
  virtual HRESULT put_Color(OLE_COLOR newVal);
  virtual HRESULT get_CreatorName(BSTR* pVal);
  virtual HRESULT get_CreatorSID(BSTR* pVal);
  virtual HRESULT get_Comment(BSTR* pVal);
  virtual HRESULT put_Comment(BSTR newVal);
  virtual HRESULT get_IsRecord(VARIANT_BOOL* pVal);
  virtual HRESULT get_RecordProperties(IDispatch** pVal);
  virtual HRESULT get_OwnerSID(BSTR* pVal);
  virtual HRESULT get_OwnerName(BSTR* pVal);
  virtual HRESULT put_Owner(IDispatch* newVal);

  // ---- the entry's own operations ----
  // Adds the class's columns to an entry read.
  virtual void AddColumns(std::set<ULONG>& columns);
  virtual bool IsShortcut() { return false; }
  virtual Entry_Type GetEntryType() = 0;

  // ---- object-base hooks ----
  bool IsIdentified() override { return IsAddressable(); }
  bool IsEntityIdentified() override;
  bool IsAddressable();
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  bool ReadUpdatedProperty(const PropVal& record) override;
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override { return kIdReplyRow; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  bool HandlePropertyError(const PropVal&) override { return true; }
  void CheckWritable() override {}

  // ---- operations other classes use ----
  // Creates the entry on the server under `parent` (folder, series,
  // document or shortcut by the class's kind).
  HRESULT CreateEntry(BSTR name, IDispatch* parent, VARIANT_BOOL autoRename);
  // parentPath, name and isRoot from a repository path; ids 10001 and
  // 10002 marked loaded.
  void SetPath(const wchar_t* repositoryPath);
  std::wstring FullPathText();  // of the cached fields, no load
  LONG CachedId() const { return id_; }
  static void AddEntryColumns(std::set<ULONG>& columns);
  // The "HV:browse" body of an entry read of these columns at depth 0.
  static std::shared_ptr<PropVal> BrowseBody(const std::set<ULONG>& columns);
  // The "If" value of a lockable entry: "<url>(token)", empty when the
  // entry has no path or no token.
  static std::wstring IfHeaderOf(IDispatch* entry);
  static std::wstring IfHeaderOf(IHVEntryImpl& entry);
  // The members of IHVHasTemplate (folders and documents): the entry's
  // template, made through the templates room's factory
  // (template_hooks.h), and its field values.
  HRESULT GetTemplate(IDispatch** pVal);
  HRESULT GetFieldData(bool preloadAllFields, IDispatch** pVal);
  // The name of a volume object (E_INVALIDARG for null or an object that
  // is no volume; the failure of its Name is thrown).
  static std::wstring VolumeNameOf(IDispatch* volume);
  // Moves the entry's contents to the volume `volume` ("XMIGRATE" on the
  // lock object's path, "Depth" `depth`, the lock's token in "If"); with
  // `unbounded` the request has no time limit.  Throws.
  void MigrateTo(const std::wstring& volume, const wchar_t* depth, bool unbounded);
  // The volume object of `name` (the server room's factory), or E_NOTIMPL
  // thrown when that room is not linked.
  CComPtr<IDispatch> VolumeObject(BSTR name);

 protected:
  IHVEntryImpl();
  void RelocateLock();
  void SplitUrl(const HttpUrl& url);
  LONG flags() const { return flags_; }
  bool HasFlagsLoaded() { return IsPropertyLoaded(kIdColumnFlags); }
  bool newlyCreated_ = false;

 private:
  std::wstring PrepareName(BSTR name);
  void ReadSid(const PropVal& record, CComBSTR& field);
  void ClearIdentity();

  CComBSTR parentPath_;
  CComBSTR name_;
  std::shared_ptr<HttpUrlEntryPath> entryUrl_;
  CComBSTR guid_;
  LONG id_ = 0;
  ULONG permissions_ = 0;
  DATE lastModified_ = 0;
  DATE created_ = 0;
  CComBSTR creatorSid_;
  CComBSTR ownerSid_;
  LONG flags_ = 0;
  CComBSTR otherText_;
  CComBSTR displayName_;
  CComBSTR contentType_;
  LONGLONG contentLength_ = 0;
  LONG entryType_ = 0;
  bool isRoot_ = false;
  OLE_COLOR color_ = 0;
  VARIANT_BOOL isIndexed_ = VARIANT_FALSE;
  VARIANT_BOOL isNotIndexable_ = VARIANT_FALSE;
  CComBSTR comment_;
  LONG recordFolderId_ = 0;
  // The entry's template: 0 and empty when none is known.
  LONG templateId_ = 0;
  CComBSTR templateName_;
};

// The entry object of a repository path, id or GUID, read from the
// server through `connection`'s session (Loaders of the entry objects).
CComPtr<IDispatch> LoadEntryByID(IHVObjectImpl& connection, LONG id, const wchar_t* guid);
CComPtr<IDispatch> LoadEntryByPath(IHVObjectImpl& connection, const wchar_t* path);
CComPtr<IDispatch> LoadEntryByNameAndParent(IHVObjectImpl& connection, BSTR name, IDispatch* parent);
CComPtr<IDispatch> LoadEntryFromUrl(IHVObjectImpl& connection, const HttpUrlHvso& url);
// The folder, document or shortcut object of one reply row.
CComPtr<IDispatch> CreateEntryObject(IHVObjectImpl& connection, const wchar_t* path, const PropVal& row,
                                     const std::set<ULONG>* asked = nullptr);
// The object base behind a library entry's IDispatch, or null.
IHVEntryImpl* EntryImplOf(IDispatch* entry);
// The records room's record properties of a record; set by that room,
// which this one does not link.  Throws.
extern CComPtr<IDispatch> (*g_entryRecordProperties)(IHVEntryImpl& entry);

}  // namespace repoclient
