// CHVStopwordConfiguration ("repoclient.StopwordConfiguration"): the
// repository's stop words.  Read with "GET /+HV/stopword" when made; the
// caller edits a working copy (words compare without regard to case, keep
// their own case) and Update sends the whole list with one "PUT" there.
// ResetToDefault asks for the server's default list and reads it back.
//
// A failed Update keeps the caller's edits: the working list the caller
// sees is the edited one until the server has taken it.
//
// Thread safety: threading model "Both"; the class's lock guards the two
// lists and the dirty mark and is never held while the object base is
// called.
#pragma once

#include <mutex>
#include <vector>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"
#include "server/admin_resource_ids.h"

namespace repoclient {

class CHVDatabase;

namespace stopword_ids {
inline constexpr ULONG kConfiguration = 100862;  // HV:stopword-configuration
inline constexpr ULONG kList = 100213;           // HV:stopwords
inline constexpr ULONG kWord = 100833;           // HV:stopword
inline constexpr ULONG kReset = 100863;          // HV:reset-stopword
}  // namespace stopword_ids

class CHVStopwordConfiguration
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CHVStopwordConfiguration, &CLSID_HVStopwordConfiguration>,
      public ISupportErrorInfoImpl<&IID_IHVStopwordConfiguration, &IID_IHVObject>,
      public IHVObjectImpl,
      public IDispatchImpl<IHVObject>,
      public IDispatchImpl<IHVStopwordConfiguration> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVSTOPWORDCONFIGURATION)

  BEGIN_COM_MAP(CHVStopwordConfiguration)
    COM_INTERFACE_ENTRY(IHVStopwordConfiguration)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVStopwordConfiguration)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVStopwordConfiguration();
  ~CHVStopwordConfiguration() override;

  // Takes the repository's connection and reads the list; throws.
  static CComPtr<IDispatch> CreateForDispatch(CHVDatabase& repository);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override;
  HRESULT get_StopwordCount(LONG* pVal) override;
  HRESULT get_Stopword(LONG Index, BSTR* pVal) override;
  HRESULT AddStopword(BSTR newVal) override;
  HRESULT RemoveStopword(BSTR newVal) override;
  HRESULT ClearStopwords() override;
  HRESULT ResetToDefault() override;

  bool IsConnected() override { return GetSession(true) != nullptr; }
  void PrepareUpdate(std::map<ULONG, PendingChange>& changes, PropVal::List& headers) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  void ReadPropertyTree(const PropVal& record, std::wstring& message, bool updateReply) override;
  ULONG GetElementId() override { return stopword_ids::kConfiguration; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVStopwordConfiguration; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  // The position of the word in the working list (upper-cased compare),
  // or -1; called with the lock held.
  ptrdiff_t FindLocked(BSTR word);

  std::mutex fieldsLock_;
  std::vector<CComBSTR> working_;
  std::vector<CComBSTR> server_;
  bool dirty_ = false;
  // What Update moved into its request, given back when the request fails.
  std::vector<CComBSTR> sending_;
  bool sendingSet_ = false;
};

}  // namespace repoclient
