// Frames both ways: what the reader takes and refuses (and what it still
// reads behind a refused frame), and what the writer builds.
#include <gtest/gtest.h>

#include <string>

#include "frame_pair.h"
#include "hrnp/hrnp.h"

namespace repoclient::testing {
namespace {

// The fields after the kind are channel 1, message 7, sequence 3 and payload size 5, the length of
// "hello"; the size leaves out the header line and the "END" trailer.
const std::string kGood = "RPY 1 7 . 3 5\r\nhelloEND\r\n";

struct ReadCase {
  const char* name;
  std::string bytes;
  // When false, the fields below keep their defaults and the test does not look at them.
  bool taken;  // read as a frame (else refused or dropped)
  HrnpFrameKind kind = kHrnpNone;
  int32_t channel = 0;
  uint32_t message = 0, sequence = 0, answer = 0;
  std::string payload;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase; without it a failure would print the parameter as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class FrameReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FrameReadTest, ReadsOrRefusesAndKeepsTheFramesBehind) {
  const ReadCase& c = GetParam();
  FramePair pair;
  pair.Write(c.bytes + kGood);
  // Closing after the write leaves the written bytes readable and gives the last receive below an
  // end to meet instead of a timeout.
  pair.ClosePeer();
  HrnpFrame* first = HrnpReceive(pair.connection, nullptr, 0, 1000);
  ASSERT_NE(first, nullptr) << c.name;
  // A refused frame is never handed out, so in those cases `first` is already the good frame; only
  // a taken frame needs the second receive.
  if (c.taken) {
    EXPECT_EQ(first->kind, c.kind);
    EXPECT_EQ(first->channel, c.channel);
    EXPECT_EQ(first->message, c.message);
    EXPECT_EQ(first->sequence, c.sequence);
    EXPECT_EQ(first->answer, c.answer);
    EXPECT_EQ(first->text, c.payload);
    EXPECT_EQ(first->size, c.payload.size());
    HrnpFrameRelease(first);
    first = HrnpReceive(pair.connection, nullptr, 0, 1000);
    ASSERT_NE(first, nullptr) << c.name;
  }
  // Whatever came before, the good frame behind it arrives intact.
  EXPECT_EQ(first->kind, kHrnpRpy) << c.name;
  EXPECT_EQ(first->channel, 1);
  EXPECT_EQ(first->text, "hello");
  HrnpFrameRelease(first);
  // Then the peer's close: nothing more, and the reason.
  EXPECT_EQ(HrnpReceive(pair.connection, nullptr, 0, 1000), nullptr);
  // The taken cases expect this code too, although they hold no refused frame: the close itself is
  // reported as kHrnpBadFrame.
  EXPECT_EQ(pair.connection->lastError, kHrnpBadFrame);
}

std::string Msg42() {
  std::string payload(42, 'x');
  return "MSG 0 2 . 57 42\r\n" + payload + "END\r\n";
}

// Only an ANS header has a sixth field, the answer number. The "nul byte" text needs its explicit
// length 23, as a plain literal would end at the NUL, and the payload is expected with a blank in
// its place. A size of 2 for "abc" puts "c" where the trailer should start, and a size of 4 takes
// the "E" of "END" into the payload. The two number cases are the first values out of range:
// 4294967296 is 2^32 and 2147483648 is 2^31.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameReadTest,
    ::testing::Values(
        ReadCase{"msg", Msg42(), true, kHrnpMsg, 0, 2, 57, 0, std::string(42, 'x')},
        ReadCase{"ans", "ANS 1 4 . 10 3 9\r\nabcEND\r\n", true, kHrnpAns, 1, 4, 10, 9, "abc"},
        ReadCase{"nul byte", std::string("ERR 0 0 * 0 3\r\na\0bEND\r\n", 23), true, kHrnpErr, 0, 0, 0, 0, "a b"},
        ReadCase{"empty", "NUL 1 0 . 0 0\r\nEND\r\n", true, kHrnpNul, 1, 0, 0, 0, ""},
        ReadCase{"trailer without cr", "MSG 0 0 . 0 2\r\nabEND\n", false},
        ReadCase{"size one short", "MSG 0 0 . 0 2\r\nabcEND\r\n", false},
        ReadCase{"size one long", "MSG 0 0 . 0 4\r\nabcEND\r\n", false},
        ReadCase{"cut header", "MSG 0 0 .\r\n", false},
        ReadCase{"oversized", "MSG 0 0 . 0 999999\r\nabcEND\r\n", false},
        ReadCase{"number past 32 bits", "MSG 0 0 . 4294967296 1\r\naEND\r\n", false},
        ReadCase{"channel past 31 bits", "MSG 2147483648 0 . 0 1\r\naEND\r\n", false},
        ReadCase{"wrong kind", "XYZ 0 0 . 0 3\r\nabcEND\r\n", false},
        ReadCase{"kind of right letters", "ANP 0 0 . 0 3\r\nabcEND\r\n", false},
        ReadCase{"unknown channel", "MSG 5 0 . 0 3\r\nabcEND\r\n", false},
        ReadCase{"garbage line", "hello there\r\n", false}),
    [](const ::testing::TestParamInfo<ReadCase>& param) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, and each name
      // must be unique in the suite.
      std::string name = param.param.name;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

TEST(FrameRead, RefusedFrameIsReportedAndNotQueued) {
  FramePair pair;
  pair.Write("MSG 0 0 . 0 2\r\nabEND\n");
  pair.ClosePeer();
  int why = 0;
  EXPECT_EQ(HrnpReadFrame(pair.connection, &why), nullptr);
  EXPECT_EQ(why, kHrnpBadFrame);
  // HrnpReadFrame gives the reason through its second argument, HrnpPumpOne as its result. No
  // second frame was written, so this call must fail as well.
  EXPECT_EQ(HrnpPumpOne(pair.connection), kHrnpBadFrame);
  EXPECT_TRUE(pair.connection->queue.empty());
}

TEST(FrameRead, FilterLeavesOtherChannelsQueued) {
  FramePair pair;
  pair.Write("MSG 0 0 . 0 1\r\naEND\r\nMSG 1 0 . 0 1\r\nbEND\r\n");
  // The frame for channel 0 comes first in the stream, so the receive has to read past it and keep
  // it to reach "b".
  HrnpFrame* f = HrnpReceive(pair.connection, pair.one, 0, 1000);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->text, "b");
  HrnpFrameRelease(f);
  // With a timeout of 0 this must be served from the queue the receive before it filled.
  f = HrnpReceive(pair.connection, pair.zero, 0, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->text, "a");
  HrnpFrameRelease(f);
  // Nothing queued and nothing to read: at once, timed out.
  EXPECT_EQ(HrnpReceive(pair.connection, nullptr, 0, 0), nullptr);
  // The peer is still open here, so the reason is the timeout and not the kHrnpBadFrame of a
  // close.
  EXPECT_EQ(pair.connection->lastError, kHrnpTimedOut);
}

TEST(FrameRead, FrameSplitAcrossReceivesIsJoined) {
  FramePair pair;
  const std::string big(3000, 'p');
  std::string frame = "MSG 1 0 . 0 3000\r\n" + big + "END\r\n";
  // One frame is 18 + 3000 + 5 = 3023 bytes, two are 6046: a full first read ends 1072 bytes into
  // the second frame. Both copies carry the same message and sequence numbers, and both must
  // arrive.
  frame += frame;  // two frames across the 4095-byte reads
  pair.Write(frame);
  for (int i = 0; i < 2; ++i) {
    HrnpFrame* f = HrnpReceive(pair.connection, nullptr, 0, 1000);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->text, big);
    HrnpFrameRelease(f);
  }
}

struct EntityCase {
  const char* text;
  bool hasHeader;
  const char* header;
  const char* body;
};

// The header keeps its own line end but not the empty line that closes it. A leading empty line
// means no header, and a text without an empty line is all body.
TEST(Entity, SplitsHeaderBlockAndBody) {
  const EntityCase cases[] = {
      {"\r\nbody", false, "", "body"},
      {"Content-type: x\r\n\r\nbody\r\n", true, "Content-type: x\r\n", "body\r\n"},
      {"no empty line\r\nat all", false, "", "no empty line\r\nat all"},
  };
  for (const EntityCase& c : cases) {
    std::string header, body;
    // Starts as true so that the cases without a header show that the call really clears it.
    bool has = true;
    ASSERT_EQ(HrnpSplitEntity(c.text, std::strlen(c.text), &header, &has, &body), kHrnpOk);
    EXPECT_EQ(has, c.hasHeader) << c.text;
    EXPECT_EQ(header, c.header) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
}

TEST(FrameWrite, FramesCountPerChannelAndCarryTheEntity) {
  FramePair pair;
  HrnpMessage* entity = HrnpBuildEntity(kHrnpContentType, "SUBSCRIBE 1\r\n", 13);
  ASSERT_NE(entity, nullptr);
  const std::string whole = std::string(kHrnpContentType) + "\r\nSUBSCRIBE 1\r\n";
  EXPECT_EQ(entity->whole, whole);
  HrnpFrame* first = HrnpWriteFrame(entity, "MSG", 0, pair.zero);
  // Writing alone advances the channel's counters: the second frame gets message 1, and its
  // sequence is the payload size of the first.
  HrnpFrame* second = HrnpWriteFrame(entity, "ANS", 4, pair.zero);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const std::string size = std::to_string(whole.size());
  EXPECT_EQ(first->text, "MSG 0 0 . 0 " + size + "\r\n" + whole + "END\r\n");
  EXPECT_EQ(second->text, "ANS 0 1 . " + size + " " + size + " 4\r\n" + whole + "END\r\n");
  // What the writer builds, the reader reads back.
  EXPECT_EQ(HrnpSendFrame(pair.connection, first, pair.zero), kHrnpOk);
  std::string sent = pair.ReadPeer();
  EXPECT_EQ(sent, first->text);
  // The bytes go back through the peer's end, so the connection parses its own output. A written
  // frame's `text` is the whole frame, a received one's only the payload.
  pair.Write(sent);
  HrnpFrame* back = HrnpReceive(pair.connection, nullptr, 0, 1000);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->text, whole);
  HrnpFrameRelease(back);
  // Sending does not take over the frame: `first` was still read after HrnpSendFrame and is
  // released here.
  HrnpFrameRelease(first);
  HrnpFrameRelease(second);
  HrnpFreeMessage(entity);
}

TEST(FrameWrite, RefusesWhatDoesNotFitInsteadOfCuttingIt) {
  FramePair pair;
  // The payload alone fills the limit, which leaves no room for the header line and trailer.
  const std::string body(kHrnpFrameTextMax, 'b');
  HrnpMessage* entity = HrnpBuildEntity(nullptr, body.data(), body.size());
  EXPECT_EQ(HrnpWriteFrame(entity, "MSG", 0, pair.zero), nullptr);
  EXPECT_EQ(HrnpSendEntity("MSG", pair.zero, 0, entity), kHrnpNoMemory);
  EXPECT_EQ(pair.zero->nextMessage, 0u);  // nothing counted
  EXPECT_EQ(HrnpWriteFrame(entity, "XYZ", 0, pair.zero), nullptr);
  HrnpFreeMessage(entity);
}

TEST(FrameWrite, UsedUpAllowanceIsRefusedAtOnce) {
  FramePair pair;
  HrnpMessage* entity = HrnpBuildEntity(nullptr, "0123456789", 10);
  pair.zero->allowance = 20;
  EXPECT_EQ(HrnpSendEntity("MSG", pair.zero, 0, entity), kHrnpOk);
  // The entity costs 12, its ten body bytes and the CR LF in front of them, so 20 - 12 = 8; the
  // frame's header and trailer are not charged. The next send needs 12 again and finds only 8.
  EXPECT_EQ(pair.zero->allowance, 8u);
  // Nothing raises the allowance again: refused without waiting for a frame.
  EXPECT_EQ(HrnpSendEntity("MSG", pair.zero, 0, entity), kHrnpAllowanceUsed);
  HrnpFreeMessage(entity);
}

TEST(FrameWrite, FailedSendMarksTheSocket) {
  FramePair pair;
  pair.ClosePeer();
  HrnpMessage* entity = HrnpBuildEntity(nullptr, "x", 1);
  EXPECT_EQ(HrnpSendEntity("MSG", pair.zero, 0, entity), kHrnpSocketFailure);
  EXPECT_TRUE(pair.connection->socket->error);
  HrnpFreeMessage(entity);
}

TEST(Winsock, ErrorsMapToLibraryCodes) {
  EXPECT_EQ(HrnpMapWinsockError(WSAEINVAL), kHrnpBadArgument);
  // Codes for a lost network or connection share kHrnpReset, while a refused connect, which never
  // had a connection to lose, is a plain socket failure.
  for (int e : {WSAENETDOWN, WSAENETRESET, WSAECONNABORTED, WSAECONNRESET, WSAESHUTDOWN})
    EXPECT_EQ(HrnpMapWinsockError(e), kHrnpReset) << e;
  EXPECT_EQ(HrnpMapWinsockError(WSAECONNREFUSED), kHrnpSocketFailure);
}

}  // namespace
}  // namespace repoclient::testing
