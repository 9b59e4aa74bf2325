// Shared pieces of the entry tests: reply rows and headers as the session
// hands them to the entry objects, and entry objects bound to a scripted
// session.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "entries/entry_impl.h"
#include "entries/folder.h"
#include "hvtesting/com_doubles.h"
#include "hvtesting/scripted_session.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "scripted_values.h"

namespace repoclient::testing {

// One entry-listing row of an entry of `type` with `id`.
inline PropVal Row(Entry_Type type, LONG id) {
  PropVal row(kIdReplyRow, kKindNone);
  row.AddChild(I4(kIdColumnEntryType, type));
  row.AddChild(I4(kIdColumnId, id));
  return row;
}

// An "HV:entrylisting" reply holding `rows`.
inline std::shared_ptr<PropVal> Listing(std::initializer_list<PropVal> rows) {
  auto tree = std::make_shared<PropVal>(kIdEntryListing, kKindList);
  for (const PropVal& row : rows) tree->AddChild(row);
  return tree;
}

inline hv::test::ScriptedSession::Answer CreatedReply(LONG id, const wchar_t* token) {
  hv::test::ScriptedSession::Answer answer;
  if (token != nullptr) answer.replyHeaders.push_back(Text(kHeaderLockToken, token));
  if (id != 0) answer.replyHeaders.push_back(I4(kHeaderId, id));
  return answer;
}

inline hv::test::ScriptedSession::Answer LockReply(const wchar_t* token) {
  hv::test::ScriptedSession::Answer answer;
  answer.replyHeaders.push_back(Text(kHeaderLockToken, token));
  return answer;
}

// A scripted session and a connection object on it, from which the tests
// make identified entries (as the loaders do) and new ones (as COM does).
class EntryTest : public ::testing::Test {
 protected:
  EntryTest() : session_(hv::test::ScriptedSession::Create()) {
    hub_.database = database_.AsDispatch();
    hub_.SetSession(session_);
    EXPECT_EQ(S_OK, connection_.put_Connection(hub_.AsDispatch()));
  }
  ~EntryTest() override {
    connection_.SetSession(nullptr);
    hub_.SetSession(nullptr);
    session_->Release();
  }

  // The entry object of a listing row for `path`: no request.
  CComPtr<IDispatch> Existing(const wchar_t* path, Entry_Type type, LONG id) {
    return CreateEntryObject(connection_, path, Row(type, id));
  }
  template <class T>
  CComPtr<IDispatch> Fresh() {
    CComObject<T>* object = nullptr;
    EXPECT_EQ(S_OK, CComObject<T>::CreateInstance(&object));
    return object->GetSelfDispatch();
  }

  hv::test::ScriptedSession* session_;
  hv::test::Database database_;
  hv::test::LibraryConnection hub_;
  hv::test::LibraryConnection connection_;
};

}  // namespace repoclient::testing
