// The repository list (CHVDatabaseCollection) and the server list
// (CHVServerCollection), and how they are filled:
//
//   CHVDatabaseCollection::Init(server)  the repositories of one server,
//                                        over HTTP ("/+HV/repositories")
//                                        or, when that does not answer,
//                                        over WMI;
//   CHVDatabaseCollection::Init()        the repositories the user's
//                                        profile lists by hand and those of
//                                        every repository server found in
//                                        the directory, probed in parallel;
//   CHVDatabaseCollection::InitPath()    the repositories of a local engine
//                                        (local_engine.h);
//   CHVServerCollection::Init()          the servers the directory lists
//                                        (directory_provider.h).
//
// Lists are sorted by name without regard to case and hold each name once.
//
// Discovery threads: one per discovered server (at most 256 per call, none
// while more than 512 run in the process), waited for in groups of 64 for
// at most 3000 ms each; what arrived by then makes the list.  Every probe
// thread is joined before Init returns (a probe that is still running is
// told to stop and ends within its request time-outs), so none outlives
// the call or the library.
//
// Thread safety: a list is filled once by one thread; afterwards the items
// are read under the collection's lock.
#pragma once

#include <string>
#include <vector>

#include "server/object_collection.h"
#include "wbemcli.h"

namespace repoclient {

class CHVServer;

class CHVDatabaseCollection : public CHVObjectCollection {
 public:
  CHVDatabaseCollection();
  ~CHVDatabaseCollection() override;

  // A new, empty list; its IDispatch with one reference.
  static CComPtr<IDispatch> CreateEmpty();
  static CHVDatabaseCollection* FromDispatch(IDispatch* list);

  // The fill routines; each reports a failure through the error object
  // and returns it.
  HRESULT Init(CHVServer* server);
  HRESULT Init();
  // The repositories a local engine serves for the database folder `path`
  // (empty: the parent of the folder that holds this program): the engine
  // program named by the folder's "EngineFiles.txt" (or "duzezara.exe"
  // beside it, or in the cache folder of a CD installation) is started
  // for it.  An engine that cannot be had gives an empty list and S_OK.
  HRESULT InitPath(BSTR path);
  // Appends the names the server at the list's server name and port lists.
  HRESULT GetHttpDatabaseListing(std::vector<std::wstring>& names);
  HRESULT GetWmiDatabaseListing(std::vector<std::wstring>& names);

  // The fields the fill routines set.
  void SetTarget(const std::wstring& serverName, LONG port, bool localEngine);

 private:
  CComPtr<IWbemServices> wmi_;
  std::wstring serverName_;
  LONG port_ = 0;
  bool localEngine_ = false;
};

class CHVServerCollection : public CHVObjectCollection {
 public:
  CHVServerCollection();
  ~CHVServerCollection() override;

  static CComPtr<IDispatch> CreateEmpty();
  static CHVServerCollection* FromDispatch(IDispatch* list);

  // Appends the servers of the directory's service connection points;
  // without a global catalog the local computer's three server objects.
  HRESULT Init();
};

// The session list (CHVConnectionCollection): the sessions of one
// repository ("/+HV/sess") or, through WMI, of a whole server; one row per
// session, its connection object made from the row on the first Item.
class CHVConnectionCollection : public CHVCollection<PropVal> {
 public:
  CHVConnectionCollection();
  ~CHVConnectionCollection() override;

  static CComPtr<IDispatch> CreateEmpty();
  static CHVConnectionCollection* FromDispatch(IDispatch* list);

  // The sessions the server lists for the repository of `source`; throws.
  void Init(IHVObjectImpl& source);
  // All sessions of a server, read through its WMI connection
  // ("Hvcr_Session"); each connection object keeps that connection.
  // Throws (E_FAIL without a connection, the server's Name failure, the
  // WMI code of a failing step).
  void Init(IWbemServices* wmi, IDispatch* server);

  bool AllowsNoSession() override { return true; }

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;

 private:
  CComPtr<IWbemServices> wmi_;
};

// The HTTP port a service connection point's binding names: the first item
// (text up to a comma, or the last item of the text) whose key before "="
// is "HTTP" in any letter case, when its value has 1 to 15 characters.
// False when none names one.
bool ParseHttpBindingPort(const std::wstring& binding, LONG* port);

// Probe threads now running in the process.
LONG ActiveProbeCount();

}  // namespace repoclient
