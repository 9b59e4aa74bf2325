// A client of the installed tree, built once through find_package(Halvorn)
// and once through pkg-config.  It does what a user of the package does:
// registers the installed repository client with the installed
// registration program in a private registry, finds its type library
// through the registry and creates an object of it by ProgID, makes a WinHTTP request to a server of its own on
// loopback, converts an image through rasterkit, calls the western OCR
// host as a local server (this program links no description of its
// interfaces: the call is marshaled from the registered type library), and
// lists the repositories of a database folder made by the installed
// engine, which the repository client starts and asks.  Exit 0 when all of
// it behaves; each failure has its own exit code.
//
// Usage: hv_install_client <hvregsvr> <repoclient module> <work folder>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "atlcom.h"
#include "hvguid.h"
#include "ksinterfaces.h"
#include "objbase.h"
#include "oleauto.h"
#include "rasterkit.h"
#include "repoclient.h"
#include "windows.h"
#include "winhttp.h"

namespace {

// One HTTP exchange on a loopback socket: reads the request head, answers
// 200 with a fixed body.
int ServeOnce(int listener) {
  int peer = accept(listener, nullptr, nullptr);
  if (peer < 0) return -1;
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(peer, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\ninstalled";
  ssize_t sent = send(peer, reply, sizeof reply - 1, 0);
  close(peer);
  return sent == static_cast<ssize_t>(sizeof reply - 1) ? 0 : -1;
}

int HttpRoundTrip() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 20;
  std::thread server([listener] { ServeOnce(listener); });
  int rc = 0;
  HINTERNET session = WinHttpOpen(L"hv-install-client", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  HINTERNET connection = session ? WinHttpConnect(session, L"127.0.0.1", ntohs(address.sin_port), 0) : nullptr;
  HINTERNET request = connection ? WinHttpOpenRequest(connection, L"GET", L"/", nullptr, nullptr, nullptr, 0) : nullptr;
  DWORD status = 0, size = sizeof status;
  char body[32] = {};
  DWORD read = 0;
  if (!request) rc = 21;
  else if (!WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) || !WinHttpReceiveResponse(request, nullptr)) rc = 22;
  else if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status,
                                &size, nullptr) || status != 200) rc = 23;
  else if (!WinHttpReadData(request, body, sizeof body - 1, &read) || std::string(body, read) != "installed") rc = 24;
  if (request) WinHttpCloseHandle(request);
  if (connection) WinHttpCloseHandle(connection);
  if (session) WinHttpCloseHandle(session);
  if (rc != 0) {
    // Unblock the server thread if the request never reached it.
    int poke = socket(AF_INET, SOCK_STREAM, 0);
    connect(poke, reinterpret_cast<sockaddr*>(&address), sizeof address);
    close(poke);
  }
  server.join();
  close(listener);
  return rc;
}

// A 16 x 8 bilevel packed DIB with a black left half.
std::vector<unsigned char> SmallDib() {
  std::vector<unsigned char> dib(40 + 8 + 8 * 4, 0);
  BITMAPINFOHEADER* header = reinterpret_cast<BITMAPINFOHEADER*>(dib.data());
  header->biSize = 40;
  header->biWidth = 16;
  header->biHeight = 8;
  header->biPlanes = 1;
  header->biBitCount = 1;
  header->biClrUsed = 2;
  unsigned char* colours = dib.data() + 40;
  colours[4] = colours[5] = colours[6] = 0xFF;  // index 1 white
  for (int row = 0; row < 8; ++row) dib[48 + row * 4] = 0x00, dib[48 + row * 4 + 1] = 0xFF;
  return dib;
}

int ConvertImage(const std::string& folder) {
  std::wstring png(folder.begin(), folder.end());
  png += L"/converted.png";
  HVImageHandle image = 0, back = 0;
  std::vector<unsigned char> dib = SmallDib();
  if (HVImage_Create(&image) != 0 || HVImage_ReadDIB(image, dib.data(), 0) != 0) return 30;
  if (HVImage_WriteFile(image, png.c_str(), HVIMAGE_FORMAT_PNG, 0, 0) != 0) return 31;
  BITMAPINFOHEADER info{};
  info.biSize = 40;
  int pages = 0;
  if (HVImage_GetFileInfo(png.c_str(), &info, &pages) != 0 || pages != 1 || info.biWidth != 16 || info.biHeight != 8)
    return 32;
  if (HVImage_Create(&back) != 0 || HVImage_ReadFile(back, png.c_str(), 0) != 0) return 33;
  HVImage_Destroy(back);
  HVImage_Destroy(image);
  return 0;
}

int RegisterRepositoryClient(const char* hvregsvr, const char* module) {
  std::string cmd = std::string("'") + hvregsvr + "' /s '" + module + "'";
  int rc = std::system(cmd.c_str());
  if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return 10;
  // The registration program refuses a module that does not exist.
  cmd = std::string("'") + hvregsvr + "' /s /nonexistent/module.so >/dev/null 2>&1";
  rc = std::system(cmd.c_str());
  if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 2) return 11;
  CComPtr<ITypeLib> library;
  if (LoadRegTypeLib(LIBID_repoclientLib, 1, 0, 0, &library) != S_OK) return 12;
  CComPtr<ITypeInfo> info;
  if (library->GetTypeInfoOfGuid(IID_IHVDatabase, &info) != S_OK) return 13;
  // An object of the installed module, by ProgID, reached by name.
  CLSID application{};
  if (CLSIDFromProgID(L"repoclient.Application", &application) != S_OK) return 14;
  CComPtr<IDispatch> object;
  if (object.CoCreateInstance(application) != S_OK || !object) return 15;
  DISPID id = 0;
  LPOLESTR name[] = {const_cast<LPOLESTR>(L"UseXmlOnly")};
  if (object->GetIDsOfNames(IID_NULL, name, 1, LOCALE_USER_DEFAULT, &id) != S_OK) return 16;
  CComVariant value;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr) != S_OK ||
      value.vt != VT_BOOL)
    return 17;
  return 0;
}

// The folder of the installed modules and programs: the repository
// client's.
std::string PrivateFolder(const std::string& module) { return module.substr(0, module.find_last_of('/')); }

int CallOcrHost(const char* hvregsvr, const std::string& folder) {
  // The OCR client's module registers the type library of the hosts'
  // interfaces; the host registers its classes.
  std::string cmd = std::string("'") + hvregsvr + "' /s '" + folder + "/libglyphclient.so'";
  if (std::system(cmd.c_str()) != 0) return 40;
  cmd = "'" + folder + "/glyphwest' -RegServer";
  if (std::system(cmd.c_str()) != 0) return 41;
  CLSID host{};
  if (CLSIDFromProgID(L"glyphwest.KSProcess", &host) != S_OK) return 42;
  CComPtr<IKSProcess> process;
  if (CoCreateInstance(host, nullptr, CLSCTX_LOCAL_SERVER, IID_IKSProcess, reinterpret_cast<void**>(&process)) != S_OK ||
      !process)
    return 43;
  VARIANT_BOOL supported = VARIANT_TRUE;
  if (process->SupportsDialog(0, &supported) != S_OK) return 44;
  // The recognition engine's languages, asked of the host's engine and
  // carried back as an array.
  CComVariant languages;
  if (process->get_Properties(CComBSTR(L"LanguagesSupported"), &languages) != S_OK ||
      languages.vt != (VT_ARRAY | VT_VARIANT) || !languages.parray)
    return 45;
  LONG upper = -1;
  if (SafeArrayGetUBound(languages.parray, 1, &upper) != S_OK || upper < 0) return 46;
  return 0;
}

int ListEngineRepositories(const std::string& folder, const std::string& work) {
  const std::string db = work + "/database";
  const std::string cmd = "'" + folder + "/duzezara.exe' init --dbpath '" + db +
                          "' --repository Archive --user admin >/dev/null";
  FILE* init = popen(cmd.c_str(), "w");
  if (!init) return 50;
  std::fputs("installed-client-password\n", init);
  if (pclose(init) != 0) return 51;
  // The folder outlives the program that made it (a build that is gone):
  // its link to that program dangles, and the client starts the engine that
  // came with it.
  const std::string link = db + "/duzezara.exe";
  if (unlink(link.c_str()) != 0 || symlink((work + "/gone/duzezara.exe").c_str(), link.c_str()) != 0) return 58;
  CLSID applicationClass{};
  if (CLSIDFromProgID(L"repoclient.Application", &applicationClass) != S_OK) return 52;
  CComPtr<IHVApplication> application;
  if (application.CoCreateInstance(applicationClass) != S_OK) return 53;
  CComPtr<IDispatch> list;
  std::wstring path(db.begin(), db.end());
  if (application->GetPocketDatabases(CComBSTR(path.c_str()), &list) != S_OK || !list) return 54;
  CComQIPtr<IHVCollection> repositories(list);
  LONG count = 0;
  if (!repositories || repositories->get_Count(&count) != S_OK || count != 1) return 55;
  CComVariant first;
  if (repositories->get_Item(1, &first) != S_OK || first.vt != VT_DISPATCH) return 56;
  CComQIPtr<IHVDatabase> repository(first.pdispVal);
  CComBSTR name;
  if (!repository || repository->get_Name(&name) != S_OK || std::wstring(name.m_str ? name.m_str : L"") != L"Archive")
    return 57;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  const std::string folder = argv[3];
  const std::string root = folder + "/registry";
  mkdir(folder.c_str(), 0700);
  mkdir(root.c_str(), 0700);
  setenv("HV_REGISTRY_ROOT", root.c_str(), 1);
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) < 0) return 2;
  CComVariant v(42);
  if (v.ChangeType(VT_BSTR) != S_OK || std::wstring(hv::BstrView(v.bstrVal)) != L"42") return 3;
  if (int rc = RegisterRepositoryClient(argv[1], argv[2])) return rc;
  if (int rc = HttpRoundTrip()) return rc;
  if (int rc = ConvertImage(folder)) return rc;
  const std::string runtime = folder + "/run";
  mkdir(runtime.c_str(), 0700);
  setenv("HV_RUNTIME_DIR", runtime.c_str(), 1);
  if (int rc = CallOcrHost(argv[1], PrivateFolder(argv[2]))) return rc;
  if (int rc = ListEngineRepositories(PrivateFolder(argv[2]), folder)) return rc;
  std::printf("installed client: ok\n");
  CoUninitialize();
  return 0;
}
