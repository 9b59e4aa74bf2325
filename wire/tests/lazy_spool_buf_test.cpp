/*
 * Drives a stream buffer that is written first, then switched by ReopenForReading and read back,
 * and that moves its content from memory to a temporary file once it passes a threshold. The tests
 * call the public std::streambuf functions, which reach the class's overrides, and compare what
 * comes back with what went in. SpoolTest gives each test its own temporary folder, where the
 * spool's file can be counted.
 */
#include "wire/lazy_spool_buf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "hvtesting/temp_dir.h"

namespace repoclient {
namespace {

// Points TMPDIR at a private folder for one test, so the spool's file can
// be found (and counted) there.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied, because setenv may overwrite the string that getenv points to.
    if (old) previous_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (previous_) ::setenv("TMPDIR", previous_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  size_t FilesInFolder() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_.path()),
                                             std::filesystem::directory_iterator()));
  }

  hv::test::TempDir dir_{"spool"};
  // Holds no value when TMPDIR was not set, which differs from set but empty; TearDown then unsets
  // it.
  std::optional<std::string> previous_;
};

// Exposes showmanyc, which in_avail only consults when the window is empty.
struct ProbeSpool : LazySpoolBuf {
  using LazySpoolBuf::LazySpoolBuf;
  std::streamsize Remaining() { return showmanyc(); }
};

// The fixed seed gives the same bytes on every run, so a failure can be repeated. A byte can take
// any value, 0 and 0xFF included.
std::string Pattern(size_t size, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The assertion leaves this helper only; after a short write the calling test goes on.
void Write(LazySpoolBuf& spool, const std::string& bytes) {
  ASSERT_EQ(spool.sputn(bytes.data(), static_cast<std::streamsize>(bytes.size())),
            static_cast<std::streamsize>(bytes.size()));
}

// Reads from the current position to the end. The int is needed: kept in a signed char, a 0xFF
// byte would equal eof and end the loop early.
std::string ReadAll(LazySpoolBuf& spool) {
  std::string out;
  for (int c = spool.sbumpc(); c != std::char_traits<char>::eof(); c = spool.sbumpc())
    out.push_back(static_cast<char>(c));
  return out;
}

// The limit is inclusive: kReplyThreshold bytes stay in memory and one more makes the file. The
// inner scope destroys the spool before the last check, which shows that the file goes with it.
TEST_F(SpoolTest, StaysInMemoryUpToTheThresholdAndSpillsOnTheNextByte) {
  const std::string body = Pattern(LazySpoolBuf::kReplyThreshold + 1);
  {
    LazySpoolBuf spool;
    Write(spool, body.substr(0, LazySpoolBuf::kReplyThreshold));
    EXPECT_FALSE(spool.HasFile());
    EXPECT_EQ(FilesInFolder(), 0u);
    EXPECT_EQ(spool.sputc(body.back()), static_cast<unsigned char>(body.back()));
    ASSERT_TRUE(spool.HasFile());
    EXPECT_EQ(FilesInFolder(), 1u);
    const std::filesystem::path file = spool.FileName();
    EXPECT_EQ(file.parent_path(), dir_.path());
    EXPECT_EQ(file.filename().string().rfind("lsb", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    spool.ReopenForReading();
    std::ifstream onDisk(file, std::ios::binary);
    std::string fileBytes((std::istreambuf_iterator<char>(onDisk)), std::istreambuf_iterator<char>());
    EXPECT_EQ(fileBytes, body);
    EXPECT_EQ(ReadAll(spool), body);
    // The reading descriptor cannot change the file.
    EXPECT_LT(::write(spool.FileHandle(), "x", 1), 0);
  }
  EXPECT_EQ(FilesInFolder(), 0u);
}

// Zero means no limit, not a file from the first byte. The first capacity of 16 has to grow, and
// the body must still end up as one contiguous block.
TEST_F(SpoolTest, ThresholdZeroNeverCreatesAFile) {
  const std::string body = Pattern(3 * LazySpoolBuf::kReplyThreshold);
  LazySpoolBuf spool(0, 16);
  Write(spool, body);
  spool.ReopenForReading();
  EXPECT_FALSE(spool.HasFile());
  EXPECT_EQ(FilesInFolder(), 0u);
  EXPECT_EQ(std::string(spool.MemoryData(), spool.MemorySize()), body);
}

// Small thresholds make many windows; every read path must give the bytes
// in order whatever the window boundaries are.
TEST_F(SpoolTest, ReadsBackAcrossWindowsInEveryMode) {
  // The sizes stand around the threshold: 64 bytes against 64 stay in memory, 65 make a file, and
  // 0 checks empty content.
  struct Case {
    uint32_t threshold, firstCapacity;
    size_t size;
  } cases[] = {{0, 1, 0},      {0, 3, 100},    {64, 64, 64},  {64, 8, 65},
               {16, 4, 1000},  {7, 7, 50},     {1, 1, 20},    {4096, 1024, 70000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threshold << "/" << c.firstCapacity << "/" << c.size);
    const std::string body = Pattern(c.size, static_cast<unsigned>(c.size));
    LazySpoolBuf spool(c.threshold, c.firstCapacity);
    Write(spool, body);
    EXPECT_EQ(spool.ContentSize(), c.size);
    spool.ReopenForReading();
    spool.ReopenForReading();  // a second call changes nothing
    EXPECT_EQ(spool.HasFile(), c.threshold != 0 && c.size > c.threshold);
    EXPECT_EQ(ReadAll(spool), body);

    // sgetn in odd pieces after a rewind.
    ASSERT_EQ(spool.pubseekpos(0), std::streampos(0));
    std::string pieces;
    char buffer[13];
    // sgetn returns a short count at the end and then 0, which stops the loop: 100 bytes come as
    // seven pieces of 13, one of 9, then 0.
    for (std::streamsize n; (n = spool.sgetn(buffer, sizeof buffer)) > 0;) pieces.append(buffer, size_t(n));
    EXPECT_EQ(pieces, body);

    // Walking backwards from the end with sungetc crosses every window
    // start and sees each byte where it was written.
    for (size_t i = c.size; i > 0; --i) {
      // The sgetn loop left the position at the end. sgetc does not advance, so each sungetc goes
      // one byte further back: with i at 65 the byte seen is body[64].
      ASSERT_NE(spool.sungetc(), std::char_traits<char>::eof()) << i;
      ASSERT_EQ(spool.sgetc(), static_cast<unsigned char>(body[i - 1])) << i;
    }
    EXPECT_EQ(spool.sungetc(), std::char_traits<char>::eof());
  }
}

// Writing in place (the room the spool offers, then the count written)
// makes the same content, and the same move to a file, as writes do.
TEST_F(SpoolTest, WritingInPlaceIsWritingInEveryMode) {
  struct Case {
    uint32_t threshold, firstCapacity;
    size_t size;
  } cases[] = {{0, 3, 100}, {64, 64, 64}, {64, 8, 65}, {16, 4, 1000}, {1, 1, 20}, {4096, 1024, 70000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threshold << "/" << c.firstCapacity << "/" << c.size);
    const std::string body = Pattern(c.size, static_cast<unsigned>(c.size));
    LazySpoolBuf spool(c.threshold, c.firstCapacity);
    // The piece length runs from 1 to 13 and starts again (13 % 13 + 1 is 1), so pieces end at
    // varying places in the room.
    for (size_t at = 0, piece = 1; at < body.size(); piece = piece % 13 + 1) {
      const auto [room, size] = spool.WriteRoom();
      ASSERT_NE(room, nullptr);
      ASSERT_GT(size, 0u);
      // The room may be shorter than the piece, and copying more than size bytes would run past
      // it.
      const size_t n = std::min({size, piece, body.size() - at});
      std::memcpy(room, body.data() + at, n);
      spool.Wrote(n);
      at += n;
    }
    EXPECT_EQ(spool.ContentSize(), c.size);
    spool.ReopenForReading();
    EXPECT_EQ(spool.HasFile(), c.threshold != 0 && c.size > c.threshold);
    EXPECT_EQ(ReadAll(spool), body);
    EXPECT_EQ(spool.WriteRoom().first, nullptr);  // no writing once reading
  }
}

TEST_F(SpoolTest, SeekPositionsTheReadingAtTheByteAskedFor) {
  for (uint32_t threshold : {0u, 32u}) {
    const std::string body = Pattern(300);
    LazySpoolBuf spool(threshold, 8);
    Write(spool, body);
    EXPECT_EQ(spool.pubseekpos(0), std::streampos(std::streamoff(-1)));  // still writing
    spool.ReopenForReading();
    // 31, 32 and 33 lie around the threshold of 32, and the order also goes backwards, from 299 to
    // 150 to 5.
    for (size_t at : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(33), size_t(299), size_t(150), size_t(5)}) {
      ASSERT_EQ(spool.pubseekpos(std::streamoff(at)), std::streampos(std::streamoff(at)));
      EXPECT_EQ(spool.sbumpc(), static_cast<unsigned char>(body[at])) << threshold << " at " << at;
    }
    // The position just past the last byte is allowed and reads as eof; one further is refused.
    EXPECT_EQ(spool.pubseekpos(300), std::streampos(300));
    EXPECT_EQ(spool.sgetc(), std::char_traits<char>::eof());
    EXPECT_EQ(spool.pubseekpos(301), std::streampos(std::streamoff(-1)));
    // Seeking for output alone is refused, and so is pubseekoff, even to the start; positions are
    // set through pubseekpos.
    EXPECT_EQ(spool.pubseekpos(0, std::ios_base::out), std::streampos(std::streamoff(-1)));
    EXPECT_EQ(spool.pubseekoff(0, std::ios_base::beg), std::streampos(std::streamoff(-1)));
  }
}

TEST_F(SpoolTest, PutBackAcceptsOnlyTheByteThatStandsThere) {
  LazySpoolBuf spool(4, 4);
  Write(spool, "abcdefghij");
  spool.ReopenForReading();
  EXPECT_EQ(spool.sputbackc('a'), std::char_traits<char>::eof());  // at the first byte
  ASSERT_EQ(spool.pubseekpos(4), std::streampos(4));                 // at a window start
  EXPECT_EQ(spool.sputbackc('x'), std::char_traits<char>::eof());
  // The refused 'x' left the position at 4, so 'd', the byte at 3, can be put back and reading
  // goes on from there.
  EXPECT_EQ(spool.sputbackc('d'), 'd');
  EXPECT_EQ(ReadAll(spool), "defghij");
  ASSERT_EQ(spool.pubseekpos(0), std::streampos(0));
  EXPECT_EQ(ReadAll(spool), "abcdefghij");
}

TEST_F(SpoolTest, ShowmanycCountsTheWholeFileNotOnlyTheWindow) {
  ProbeSpool spool(16, 16);
  Write(spool, Pattern(100));
  EXPECT_EQ(spool.Remaining(), 100);  // writing: bytes written so far
  spool.ReopenForReading();
  ASSERT_TRUE(spool.HasFile());
  EXPECT_EQ(spool.Remaining(), 100);
  char skip[40];
  ASSERT_EQ(spool.sgetn(skip, 40), 40);
  EXPECT_EQ(spool.Remaining(), 60);

  ProbeSpool memory(0, 16);
  Write(memory, Pattern(10));
  memory.ReopenForReading();
  ASSERT_EQ(memory.sgetn(skip, 3), 3);
  EXPECT_EQ(memory.Remaining(), 7);
}

TEST_F(SpoolTest, WritingAfterReopenIsRefused) {
  // Once in memory and once in a file, as 10 bytes pass the threshold of 4. The refused writes
  // must leave the reading position at the first byte too.
  for (uint32_t threshold : {0u, 4u}) {
    LazySpoolBuf spool(threshold, 4);
    Write(spool, "0123456789");
    spool.ReopenForReading();
    EXPECT_EQ(spool.sputc('x'), std::char_traits<char>::eof());
    EXPECT_EQ(spool.sputn("yz", 2), 0);
    EXPECT_EQ(ReadAll(spool), "0123456789");
  }
}

TEST_F(SpoolTest, FailedSpillKeepsTheContentInMemory) {
  ::setenv("TMPDIR", (dir_.path() / "missing").c_str(), 1);
  LazySpoolBuf spool(8, 8);
  Write(spool, "01234567");
  try {
    // The ninth byte needs a file, and TMPDIR names a folder that does not exist. The exception
    // arrives here because the buffer is called directly; a std::ostream around it would by
    // default catch it and set badbit.
    spool.sputc('8');
    FAIL() << "spill into a missing folder succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Couldn't create a temporary file.");
  }
  EXPECT_FALSE(spool.HasFile());
  spool.ReopenForReading();
  // The byte that caused the failure is not part of the content; the eight before it are.
  EXPECT_EQ(ReadAll(spool), "01234567");
}

}  // namespace
}  // namespace repoclient
