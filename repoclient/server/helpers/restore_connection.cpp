// Restores a saved-connection record in a process of its own: reads the
// record from the file named by its first argument, makes a connection
// from it and prints the session number, the user name and the
// repository's DBMS type read over the restored session, one a line.
// Exit status 0 when all three were read.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "objbase.h"
#include "wire/property_dictionary.h"
#include "server/connection.h"

int main(int argc, char** argv) {
  using namespace repoclient;
  if (argc < 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  InitializePropertyMap();
  CComPtr<IStream> stream;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return 3;
  ULONG written = 0;
  stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  CComPtr<IHVConnection> connection;
  if (FAILED(CHVConnection::CreateInstance(&connection))) return 3;
  HRESULT hr = connection->CloneFromSerializedConnection(stream);
  if (FAILED(hr)) {
    std::printf("restore failed 0x%08x\n", static_cast<unsigned>(hr));
    return 1;
  }
  LONG id = 0;
  CComBSTR user, dbms;
  CComPtr<IDispatch> database;
  if (FAILED(connection->get_ID(&id)) || FAILED(connection->get_UserName(&user)) ||
      FAILED(connection->get_Database(&database)) ||
      FAILED(CComQIPtr<IHVDatabase>(database)->get_DBMSType(&dbms)))
    return 1;
  std::printf("%d\n%ls\n%ls\n", static_cast<int>(id), user.m_str, dbms.m_str);
  return 0;
}
