// HGLOBAL blocks and the stream over them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "objbase.h"

namespace {
TEST(GlobalMemory, MoveableBlocksLockCountAndResize) {
  HGLOBAL h = GlobalAlloc(GHND, 8);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 8u);
  auto* p = static_cast<unsigned char*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  // A moveable handle is not the data address; GlobalLock has to translate it, and GlobalHandle
  // goes back.
  EXPECT_NE(static_cast<void*>(p), h);
  EXPECT_EQ(p[7], 0);
  EXPECT_EQ(GlobalLock(h), p);
  EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 2u);
  EXPECT_EQ(GlobalHandle(p), h);
  std::memcpy(p, "abcdefgh", 8);
  // The result tells whether locks remain: the count goes 2 to 1 (TRUE), then 1 to 0 (FALSE), so
  // the second FALSE is a normal outcome.
  EXPECT_TRUE(GlobalUnlock(h));
  EXPECT_FALSE(GlobalUnlock(h));
  // Growing keeps the first 8 bytes, and GMEM_ZEROINIT clears the added part, which is checked at
  // its last byte. The old p must be fetched again by a new lock because the data may have moved.
  HGLOBAL h2 = GlobalReAlloc(h, 1 << 20, GMEM_MOVEABLE | GMEM_ZEROINIT);
  EXPECT_EQ(h2, h);  // moveable blocks keep their handle
  EXPECT_EQ(GlobalSize(h), size_t(1) << 20);
  p = static_cast<unsigned char*>(GlobalLock(h));
  EXPECT_EQ(std::memcmp(p, "abcdefgh", 8), 0);
  EXPECT_EQ(p[(1 << 20) - 1], 0);
  GlobalUnlock(h);
  EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemory, FixedBlocksAreTheirAddress) {
  HGLOBAL h = GlobalAlloc(GPTR, 4);
  ASSERT_NE(h, nullptr);
  // For fixed memory the handle and the pointer are the same value, so locking just returns it.
  EXPECT_EQ(GlobalLock(h), h);
  EXPECT_EQ(GlobalReAlloc(h, 1 << 16, 0), nullptr);  // may not move
  // The refused resize above left h valid, so it can be tried again. Once this succeeds, moved
  // replaces h, which must no longer be used.
  HGLOBAL moved = GlobalReAlloc(h, 1 << 16, GMEM_MOVEABLE);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(GlobalSize(moved), size_t(1) << 16);
  EXPECT_EQ(GlobalFree(moved), nullptr);
}

TEST(GlobalMemory, FreedAndBogusHandlesAnswerWithoutTouchingMemory) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 16);
  ASSERT_EQ(GlobalFree(h), nullptr);
  int local = 0;
  // Three kinds of bad handle: one already freed, an address that never was a handle, and null. h
  // is used after the free on purpose, as a value to look up.
  for (HGLOBAL bad : {h, static_cast<HGLOBAL>(&local), HGLOBAL(nullptr)}) {
    EXPECT_EQ(GlobalSize(bad), 0u);
    EXPECT_EQ(GlobalLock(bad), nullptr);
    EXPECT_EQ(GlobalFlags(bad), GMEM_INVALID_HANDLE);
    EXPECT_EQ(GlobalReAlloc(bad, 4, GMEM_MOVEABLE), nullptr);
  }
  EXPECT_EQ(GlobalFree(h), h);  // double free is reported, not performed
  // A moveable block of zero bytes has a valid handle but no memory behind it, so it reports as
  // discarded and locks to null.
  HGLOBAL empty = GlobalAlloc(GMEM_MOVEABLE, 0);
  EXPECT_EQ(GlobalLock(empty), nullptr);
  EXPECT_EQ(GlobalFlags(empty), GMEM_DISCARDED);
  GlobalFree(empty);
}

// Reads from the current position until a read fails or returns no bytes. The 7-byte buffer forces
// several reads: "hello, world" arrives as 7 bytes, then 5, then 0.
std::string ReadAll(IStream* s) {
  std::string out;
  char buf[7];
  ULONG got = 0;
  while (SUCCEEDED(s->Read(buf, sizeof buf, &got)) && got) out.append(buf, got);
  return out;
}

// Wraps a signed offset in the union that Seek takes by value.
LARGE_INTEGER Li(LONGLONG v) {
  LARGE_INTEGER l;
  l.QuadPart = v;
  return l;
}

TEST(HGlobalStream, WritesGrowTheBlockAndReadBack) {
  IStream* s = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  ULONG n = 0;
  ASSERT_EQ(s->Write("hello, world", 12, &n), S_OK);
  EXPECT_EQ(n, 12u);
  HGLOBAL h = nullptr;
  ASSERT_EQ(GetHGlobalFromStream(s, &h), S_OK);
  // The block's size is the stream's size, 12 bytes, with no spare capacity showing.
  EXPECT_EQ(GlobalSize(h), 12u);
  ULARGE_INTEGER pos;
  ASSERT_EQ(s->Seek(Li(0), STREAM_SEEK_SET, &pos), S_OK);
  EXPECT_EQ(ReadAll(s), "hello, world");
  // Seek past the end and write: the gap reads as zeros.
  ASSERT_EQ(s->Seek(Li(2), STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 14u);
  s->Write("!", 1, nullptr);
  // The write at 14 left the position at 15, so going back 3 reads from 12: two gap bytes, then
  // the "!".
  s->Seek(Li(-3), STREAM_SEEK_CUR, nullptr);
  char tail[3];
  s->Read(tail, 3, &n);
  // The explicit length is needed because the literal starts with NULs and would otherwise give an
  // empty string.
  EXPECT_EQ(std::string(tail, 3), std::string("\0\0!", 3));
  // 15 - 100 would land before the start, and 7 is no seek origin; both are refused.
  EXPECT_EQ(s->Seek(Li(-100), STREAM_SEEK_CUR, nullptr), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(Li(0), 7, nullptr), STG_E_INVALIDFUNCTION);
  STATSTG st;
  ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.type, DWORD(STGTY_STREAM));
  EXPECT_EQ(st.cbSize.QuadPart, 15u);
  ULARGE_INTEGER size;
  size.QuadPart = 5;
  ASSERT_EQ(s->SetSize(size), S_OK);
  // h was fetched before the shrink and still names the block, since resizing keeps a moveable
  // handle.
  EXPECT_EQ(GlobalSize(h), 5u);
  EXPECT_EQ(s->Release(), 0u);  // frees the block (fDeleteOnRelease)
  EXPECT_EQ(GlobalSize(h), 0u);
}

TEST(HGlobalStream, ExistingBlockIsReadAndKeptWithoutDeleteOnRelease) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 5);
  std::memcpy(GlobalLock(h), "abcde", 5);
  GlobalUnlock(h);
  IStream* s = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(h, FALSE, &s), S_OK);
  EXPECT_EQ(ReadAll(s), "abcde");
  s->Release();
  // With FALSE for fDeleteOnRelease the caller still owns the block after the stream is gone and
  // must free it.
  EXPECT_EQ(GlobalSize(h), 5u);
  GlobalFree(h);
  IStream* bad = reinterpret_cast<IStream*>(1);
  // h has just been freed, so no stream can be made on it. bad starts non-null to show that the
  // output is cleared on failure.
  EXPECT_EQ(CreateStreamOnHGlobal(h, FALSE, &bad), E_INVALIDARG);
  EXPECT_EQ(bad, nullptr);
}

TEST(HGlobalStream, ClonesShareTheBlockWithTheirOwnPosition) {
  IStream* s = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &s);
  s->Write("0123456789", 10, nullptr);
  IStream* c = nullptr;
  ASSERT_EQ(s->Clone(&c), S_OK);
  // Moves the clone alone; s stays at 10, where its write ended.
  c->Seek(Li(2), STREAM_SEEK_SET, nullptr);
  char b[3];
  ULONG n;
  c->Read(b, 3, &n);
  EXPECT_EQ(std::string(b, 3), "234");
  s->Release();  // the clone keeps the block alive
  // The clone read 3 bytes from 2 and stands at 5, so "xy" replaces the digits 5 and 6, giving
  // "01234xy789".
  c->Write("xy", 2, nullptr);
  // CopyTo a clone of itself goes through a buffer without deadlock.
  IStream* target = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &target);
  c->Seek(Li(0), STREAM_SEEK_SET, nullptr);
  ULARGE_INTEGER all, r, w;
  // The largest count asks for everything up to the end; r and w report the 10 bytes really moved.
  all.QuadPart = ~0ull;
  ASSERT_EQ(c->CopyTo(target, all, &r, &w), S_OK);
  EXPECT_EQ(r.QuadPart, 10u);
  EXPECT_EQ(w.QuadPart, 10u);
  target->Seek(Li(0), STREAM_SEEK_SET, nullptr);
  EXPECT_EQ(ReadAll(target), "01234xy789");
  target->Release();
  EXPECT_EQ(c->Release(), 0u);
}

TEST(HGlobalStream, ForeignStreamsHaveNoBlock) {
  // A bare IStream that is not backed by global memory. It lives on the stack, so its reference
  // counting is a constant, and it offers no other interface.
  struct Other : IStream {
    HRESULT QueryInterface(REFIID, void** ppv) override {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }
  } other;
  HGLOBAL h = reinterpret_cast<HGLOBAL>(1);
  // h starts non-null to show that the refusal also clears the output.
  EXPECT_EQ(GetHGlobalFromStream(&other, &h), E_INVALIDARG);
  EXPECT_EQ(h, nullptr);
}
}  // namespace
