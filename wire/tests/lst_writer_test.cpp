// The listing writer's bytes, field by field: a reply with one row of every
// value kind, in a version with string slots and one without.
#include <gtest/gtest.h>

#include <string>

#include "wire/lst_writer.h"

namespace repoclient::wireformat {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

std::string OneRowOfEachKind(uint16_t version) {
  LstWriter w(version, 65001);
  w.AddColumn(1);
  w.SetTotalRows(7);
  w.BeginRow();
  w.Null();
  w.Int32(-2);
  w.Int64(0x0102030405060708);
  w.Double(1.0);
  w.Bool(1);
  w.Date(7, 0x1122334455667788);
  w.Bytes("ab");
  w.EmptyString(3);
  w.String(L"\u00e9");
  w.RawString("xy", 12);
  if (version >= 3) {
    w.String(L"kept", 2, 5);
    w.String(L"kept", 1, 5);
  }
  return w.Finish();
}

TEST(LstWriterBytes, EveryValueKindAsLaidOut) {
  const std::string rowValues =
      Bytes({0x02, 0xFA, 0x01, 0x02,                                                   // row marker
             0x01,                                                                     // null
             0, 1, 4, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF,                                 // int32
             0, 2, 8, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1,                                 // int64
             0, 3, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F,                           // double
             0, 4, 1, 0, 0, 0, 1,                                                      // bool
             0, 7, 8, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,         // date
             0, 10, 2, 0, 0, 0, 'a', 'b',                                              // bytes
             0, 11, 4, 0, 0, 0, 3, 0, 0, 0});                                          // empty string
  struct Case {
    uint16_t version;
    std::string head;
    std::string strings;
  } cases[] = {
      {2,
       Bytes({0x02, 0xFA, 0x01, 0x02, 2, 0, 0xE9, 0xFD, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 2, 0, 1, 0}),
       Bytes({0, 5, 2, 0, 0, 0, 0xC3, 0xA9, 0, 12, 2, 0, 0, 0, 'x', 'y'})},
      {4,
       Bytes({0x02, 0xFA, 0x01, 0x02, 4, 0, 0xE9, 0xFD, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0}),
       Bytes({0, 5, 0, 2, 0, 0, 0, 0xC3, 0xA9, 0, 12, 0, 2, 0, 0, 0, 'x', 'y', 0, 5, 2, 5, 4, 0, 0, 0, 'k', 'e',
              'p', 't', 0, 5, 1, 5})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OneRowOfEachKind(c.version), c.head + rowValues + c.strings) << "version " << c.version;
    EXPECT_EQ(std::move(OneRowOfEachKind(c.version)), c.head + rowValues + c.strings) << "version " << c.version;
  }
}

// A writer's reply taken by moving it out (the rows' buffer, the header
// rewritten in front) is the reply a copy gives, whatever changed in the
// header after the rows began, and however far the buffer grew.
TEST(LstWriterBytes, TakenReplyIsTheCopiedOne) {
  struct Case {
    const char* what;
    void (*after)(LstWriter&);  // once rows are written
    size_t reserve;
  } cases[] = {
      {"counts set after the rows", [](LstWriter& w) { w.SetTotalRows(99), w.SetRowsInReply(3); }, 0},
      {"a column added after the rows", [](LstWriter& w) { w.AddColumn(100, L"late"); }, 0},
      {"an extension set after the rows", [](LstWriter& w) { w.SetExtension("ext"); }, 0},
      {"a reserve larger than the rows", [](LstWriter&) {}, 1 << 16},
  };
  for (const Case& c : cases) {
    LstWriter w;
    w.AddColumn(2);
    w.Reserve(c.reserve);
    for (int i = 0; i < 3000; ++i) {  // past the first buffer's size
      w.BeginRow();
      w.RawString(std::string(static_cast<size_t>(i % 7), 'n'));
      w.Int32(i);
    }
    c.after(w);
    const std::string copied = w.Finish();
    EXPECT_EQ(w.Finish(), copied) << c.what;
    EXPECT_EQ(std::move(w).Finish(), copied) << c.what;
  }
  LstWriter empty;
  empty.AddColumn(1);
  const std::string header = empty.Finish();
  EXPECT_EQ(std::move(empty).Finish(), header) << "no rows";
}

}  // namespace
}  // namespace repoclient::wireformat
