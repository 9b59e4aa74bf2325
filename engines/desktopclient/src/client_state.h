// The stand-in desktop client's state, shared by its window thread and the
// threads its automation calls arrive on: the repository session, the
// selection and shown folder, the open document, the windows, the log.
//
// The log is a text file of one line per event the client saw (start,
// login without the password, searches, shown pages, scan and print
// commands, close), for the tests that drive it.
//
// Thread safety: every member is read and written under `mu`.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "atlbase.h"
#include "repoclient.h"
#include "winuser.h"

namespace desktopclient {

// How the stand-in behaves, chosen on its command line.
enum class Behaviour {
  kNormal,            // windows, automation object, a real session
  kNoObject,          // windows, but the automation object is never registered
  kGarbage,           // every member answers a text, whatever it should answer
  kDieOnCall,         // the process ends inside the first automation call
  kNoDocumentWindow,  // pages open without a document window
};

struct ClientState {
  std::mutex mu;
  Behaviour behaviour = Behaviour::kNormal;
  CComPtr<IHVConnection> connection;
  CComPtr<IHVDatabase> database;
  std::vector<LONG> selection;
  LONG shownFolder = 0;
  HWND main = nullptr;
  FILE* log = nullptr;

  // Appends one line to the log (when there is one).
  void Log(const std::wstring& line);
};

ClientState& State();

// Private messages of the stand-in's main window.
inline constexpr UINT kOpenDocumentMessage = WM_APP + 1;  // wParam: document id

}  // namespace desktopclient
