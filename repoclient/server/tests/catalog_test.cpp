/*
 * Runs the catalog object against a scripted session, and the certificate object against a
 * hand-filled record and a real HTTPS login. The fixture gives a database its session directly, so
 * the catalog tests need no network: a test queues a reply tree, calls the catalog, then compares
 * the recorded requests and the getters with what it queued. Binding through SetDatabase comes
 * first, since it performs the first read and the other members refuse to work without it. The
 * last test goes through server, repository and connection objects to reach the certificate.
 */
#include <gtest/gtest.h>

#include "hvtesting/scripted_server.h"
#include "winbase.h"
#include "hvtesting/scripted_session.h"
#include "hvtesting/test_certificate.h"
#include "wire/error_codes.h"
#include "wire/prop_kinds.h"
#include "server/catalog.h"
#include "server/connection.h"
#include "server/database.h"
#include "server/server_object.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

// A catalog reply tree; `exists` < 0 leaves HV:catalog-exists out.
std::shared_ptr<PropVal> CatalogTree(const wchar_t* name, int exists) {
  // The children go in as path, name, port, server and then the flag. Create sends the name ahead
  // of the path, so a request body that merely echoed this tree would fail the order checks below.
  auto root = std::make_shared<PropVal>(100879, kKindElement);
  CComBSTR n(name), p(L"D:\\cat"), port(L"7000"), server(L"idx");
  root->AddChild(PropVal(100880, p.m_str));
  root->AddChild(PropVal(100881, n.m_str));
  root->AddChild(PropVal(100882, port.m_str));
  root->AddChild(PropVal(100883, server.m_str));
  if (exists >= 0) {
    PropVal flag(100884, kKindBool);
    flag.SetBool(exists ? VARIANT_TRUE : VARIANT_FALSE);
    root->AddChild(flag);
  }
  return root;
}

class Catalog : public ServerRoomTest {
 protected:
  void SetUp() override {
    ServerRoomTest::SetUp();
    session = hv::test::ScriptedSession::Create();
    CComBSTR name(L"Repo"), host(L"host");
    database = CHVDatabase::CreateForDispatch(name, host, nullptr, nullptr, VARIANT_FALSE, nullptr);
    // SetSession stands in for a login. The catalog made next is left unbound, so a test decides
    // itself when SetDatabase consumes the first queued reply.
    CHVDatabase::FromDispatch(database)->SetSession(session);
    ASSERT_EQ(CHVCatalog::CreateInstance(&catalog), S_OK);
  }
  void TearDown() override {
    // The session is a raw pointer and its reference is given up by hand, after the smart pointers
    // to the objects that work through it have let go.
    catalog.Release();
    database.Release();
    session->Release();
  }
  hv::test::ScriptedSession* session = nullptr;
  CComPtr<IDispatch> database;
  CComPtr<IHVCatalog> catalog;
};

TEST_F(Catalog, NotReadyUntilBound) {
  VARIANT_BOOL exists;
  CComBSTR name;
  EXPECT_EQ(catalog->get_Exists(&exists), kHrNoConnectionSet);
  EXPECT_EQ(catalog->get_Name(&name), kHrNoConnectionSet);
  EXPECT_EQ(catalog->Detach(), kHrNoConnectionSet);
  // The refusals are local: an unbound catalog fails before a request reaches the session.
  EXPECT_EQ(session->RequestCount(), 0u);
}

TEST_F(Catalog, EachOperationSendsItsRequestAndMirrorsTheReply) {
  // Each reply is queued just before the call that consumes it. The names cat1 to cat4 differ so
  // that a later request body shows which reply it was built from.
  session->AnswerTree(CatalogTree(L"cat1", 1));
  ASSERT_EQ(catalog->SetDatabase(database), S_OK);
  session->AnswerTree(CatalogTree(L"cat2", 1));
  ASSERT_EQ(catalog->Create(), S_OK);
  session->AnswerTree(CatalogTree(L"cat3", 1));
  CComBSTR empty(L"");
  ASSERT_EQ(catalog->Attach(empty), S_OK);
  session->AnswerTree(CatalogTree(L"cat4", 0));
  ASSERT_EQ(catalog->Delete(), S_OK);
  VARIANT_BOOL exists = VARIANT_TRUE;
  ASSERT_EQ(catalog->get_Exists(&exists), S_OK);
  EXPECT_EQ(exists, VARIANT_FALSE);
  CComBSTR name;
  ASSERT_EQ(catalog->get_Name(&name), S_OK);
  EXPECT_STREQ(name, L"");

  auto requests = session->Requests();
  // SetDatabase reads the catalog itself, which accounts for the GET. The two getters after Delete
  // answer from the stored reply and add no fifth request.
  ASSERT_EQ(requests.size(), 4u);
  struct Expected {
    const wchar_t* verb;
    const wchar_t* target;
  } expected[] = {{L"GET", L"/%2bHV/catalog"},
                  {L"PUT", L"/%2bHV/catalog"},
                  {L"POST", L"/%2bHV/catalog/attach"},
                  {L"DELETE", L"/%2bHV/catalog"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].verb, expected[i].verb);
    EXPECT_EQ(requests[i].target, expected[i].target);
  }
  // Create sends back what the read reported: name, path, port, server.
  ASSERT_NE(requests[1].body, nullptr);
  // Four children, not five: the exists flag belongs to replies and is not sent back.
  ASSERT_EQ(requests[1].body->GetChildCount(), 4u);
  const auto& created = *requests[1].body->children;
  EXPECT_EQ(created[0].id, 100881u);
  // The name is cat1 because the body was built from the read in SetDatabase; cat2 arrived only in
  // the answer to this PUT.
  EXPECT_STREQ(created[0].value.bstrVal, L"cat1");
  EXPECT_EQ(created[1].id, 100880u);
  EXPECT_EQ(created[3].id, 100883u);
  ASSERT_NE(requests[2].body, nullptr);
  // The argument of Attach travels as the path property, 100880, the same id under which a reply
  // reports the path.
  EXPECT_EQ((*requests[2].body->children)[0].id, 100880u);
  EXPECT_STREQ((*requests[2].body->children)[0].value.bstrVal, L"");
}

TEST_F(Catalog, AReplyWithoutTheExistsFlagIsBad) {
  session->AnswerTree(CatalogTree(L"cat1", 1));
  ASSERT_EQ(catalog->SetDatabase(database), S_OK);
  session->AnswerTree(CatalogTree(L"renamed", -1));
  // The error does not undo the update: the fields found in the reply are kept, so the getter
  // below returns the new name even though Detach failed.
  EXPECT_EQ(catalog->Detach(), kHrBadResponse);
  CComBSTR name;
  ASSERT_EQ(catalog->get_Name(&name), S_OK);
  EXPECT_STREQ(name, L"renamed");
}

TEST(CertificateInfo, ASnapshotOfTheRecord) {
  WINHTTP_CERTIFICATE_INFO record{};
  // FILETIME holds its low half first, so the initialiser is low part, then high part.
  record.ftExpiry = {0xD53E8000u, 0x01D9A0B3u};
  wchar_t subject[] = L"CN=localhost";
  record.lpszSubjectInfo = subject;
  record.dwKeySize = 2048;
  CComQIPtr<IHVCertificateInfo> info(CHVCertificateInfo::CreateForDispatch(record));
  CComBSTR text, issuer;
  LONG keySize = 0;
  DATE expiry = 0;
  ASSERT_EQ(info->get_SubjectInfo(&text), S_OK);
  EXPECT_STREQ(text, L"CN=localhost");
  // A text the certificate does not carry reads as null, with success.
  EXPECT_EQ(info->get_IssuerInfo(&issuer), S_OK);
  EXPECT_EQ(issuer.m_str, nullptr);
  ASSERT_EQ(info->get_KeySize(&keySize), S_OK);
  EXPECT_EQ(keySize, 2048);
  ASSERT_EQ(info->get_Expiry(&expiry), S_OK);
  SYSTEMTIME utc{};
  // The expected date is computed straight from the same FILETIME in UTC, so a getter that shifted
  // the expiry to local time would fail here.
  ASSERT_TRUE(FileTimeToSystemTime(&record.ftExpiry, &utc));
  DATE direct = 0;
  SystemTimeToVariantTime(&utc, &direct);
  EXPECT_DOUBLE_EQ(expiry, direct);
}

TEST_F(Catalog, AConnectionOverHttpsHandsOutItsCertificate) {
  hv::test::TestCertificate certificate = hv::test::TestCertificate::Make({});
  hv::test::ScopedTrust trust(certificate);
  hv::test::ScriptedServer::Options options;
  options.tls = certificate;
  hv::test::ScriptedServer https(options);
  // The server object below is created without a port, so the setting must already name the
  // scripted server's port when the connection logs in.
  SetUserDword(kPortsKey, L"HTTPS", https.port());
  const std::string login =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\" xmlns:HV=\"" + kHvNamespace +
      "\"><D:response><D:href>https://127.0.0.1/hv/Repo/</D:href><D:propstat><D:prop>"
      "<HV:cursid>S-1-5-21-1-2-3-1001</HV:cursid><HV:sessid>4</HV:sessid>"
      "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
  https.SetFallback(AnswerPath("PROPFIND", "/hv/",
                               hv::test::Response::Status(207)
                                   .Header("Server", "Halvorn/8.0.1")
                                   .Header("Set-Cookie", "sesstoken=t; path=/")
                                   .Header("Content-Type", "application/xml")
                                   .Body(login)));
  CComBSTR repo(L"Repo"), host(L"127.0.0.1");
  CComPtr<IDispatch> server = CHVServer::CreateForDispatch(host, false);
  CComPtr<IDispatch> repository = CHVDatabase::CreateForDispatch(repo, *CHVServer::FromDispatch(server), VARIANT_FALSE);
  CComPtr<IHVConnection> connection;
  ASSERT_EQ(CHVConnection::CreateInstance(&connection), S_OK);
  CComBSTR user(L"alice"), password(L"pw");
  connection->put_UserName(user);
  connection->put_Password(password);
  // Secure has to be set before Create, because Create performs the login over the chosen scheme.
  ASSERT_EQ(connection->put_Secure(VARIANT_TRUE), S_OK);
  ASSERT_EQ(connection->Create(repository), S_OK);
  CComPtr<IDispatch> first, second;
  ASSERT_EQ(connection->get_CertificateInfo(&first), S_OK);
  ASSERT_EQ(connection->get_CertificateInfo(&second), S_OK);
  // Each call hands out a new object, so callers must not rely on the identity of the certificate
  // object.
  EXPECT_FALSE(first.IsEqualObject(second));
  CComBSTR subject;
  ASSERT_EQ(CComQIPtr<IHVCertificateInfo>(first)->get_SubjectInfo(&subject), S_OK);
  EXPECT_NE(std::wstring(subject).find(L"localhost"), std::wstring::npos);
}

}  // namespace
}  // namespace repoclient::testing
