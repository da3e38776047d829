/*
 * Checks the frame codec first on byte buffers and then over a connected socket pair. U32,
 * RawFrame and Frame build wire bytes without calling Encode, so the encoder and the decoder are
 * each measured against the layout and not merely against each other. The buffer tests look at the
 * decoded state, the error text and the number of bytes consumed. The stream tests send the same
 * kind of bytes to Read, where what an error consumes decides whether the next frame can still be
 * found.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <boost/asio/write.hpp>

#include "protocol/codec.hpp"
#include "protocol/stream.hpp"
#include "support/run.hpp"
#include "support/socket_pair.hpp"

namespace lunvar::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// Numbers travel with the high byte first: 11 becomes 0, 0, 0, 11. The casts keep the low eight
// bits of each shift.
Bytes U32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// A raw frame: length, type, serializer, metadata length, metadata, payload.
Bytes RawFrame(uint32_t length, int32_t type, uint32_t serializer, uint32_t metaLen,
               std::string_view rest) {
  Bytes out;
  // The length and metadata length are written as given and not worked out from the content, so a
  // test can build frames that contradict themselves. The type is cast to unsigned so that the
  // list has a single element type.
  for (uint32_t w : {length, uint32_t(type), serializer, metaLen}) {
    Bytes b = U32(w);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Builds a consistent frame. The length counts the three words after it, 12 bytes, plus metadata
// and payload, but not its own four bytes. The serializer is 2, the one the decoder accepts.
Bytes Frame(int32_t type, std::string_view meta, std::string_view payload = "") {
  std::string rest = std::string(meta) + std::string(payload);
  return RawFrame(uint32_t(12 + rest.size()), type, 2, uint32_t(meta.size()), rest);
}

// The metadata is 20 bytes, so the length field says 12 + 20 = 32 and the whole frame takes 36.
TEST(Encode, HeartbeatIsExactly36Bytes) {
  Message hb{TypeHeartbeat, {}, {}};
  auto frame = Encode(hb);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(*frame, Frame(TypeHeartbeat, R"({"connection":false})"));
  EXPECT_EQ(frame->size(), 36u);
  // The header is also spelled out byte by byte, so a mistake in the helpers above cannot hide one
  // in Encode.
  EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 16),
            (Bytes{0, 0, 0, 0x20, 0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0, 0x14}));
}

// The fields are set out of order on purpose; the output order must not depend on it.
TEST(Encode, KeysInFieldOrderAndEmptyOnesLeftOut) {
  Meta m;
  m.KickReason = "k";
  m.RemoteIP = "1.2.3.4:5";
  m.ChannelID = "c1";
  m.ClientKey = "tok";
  m.RemoteResult = {"a", "b"};
  // The two entries show which keys stay when empty: remark and domain are written as "", while an
  // empty httpAuth is left out. At the top level, connection is written even when false.
  m.RemoteConfigList = {{20001, 8080, "::1", "web", "tcp", "", ""}, {1, 2, "h", "", "udp", "d", "u:p"}};
  EXPECT_EQ(EncodeMeta(m),
            R"({"clientKey":"tok","connection":false,"channelId":"c1","remoteConfigList":[)"
            R"({"remotePort":20001,"localPort":8080,"localIp":"::1","remark":"web","proxyType":"tcp","domain":""},)"
            R"({"remotePort":1,"localPort":2,"localIp":"h","remark":"","proxyType":"udp","domain":"d","httpAuth":"u:p"}],)"
            R"("remoteResult":["a","b"],"remoteIp":"1.2.3.4:5","kickReason":"k"})");
}

TEST(Encode, AuthWithoutClientIdHasNoClientIdKey) {
  Meta m;
  m.ClientKey = "t";
  EXPECT_EQ(EncodeMeta(m), R"({"clientKey":"t","connection":false})");
}

// The size limit applies to the value of the length field, not to the bytes on the wire, so the
// largest frame is four bytes longer than MaxFrameLength.
TEST(Encode, TooLargeFailsAndNamesTheLength) {
  const std::string meta = EncodeMeta({});
  // The largest payload that fits beside empty metadata: 16777216 - 12 - 20 = 16777184 bytes.
  const size_t fits = MaxFrameLength - 12 - meta.size();
  Message ok{TypeData, {}, Payload::Copy(std::string(fits, 'x'))};
  auto frame = Encode(ok);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->size(), MaxFrameLength + 4u);

  // One byte more makes the length field 16777217, and that is the number the error names.
  Message big{TypeData, {}, Payload::Copy(std::string(fits + 1, 'x'))};
  auto err = Encode(big);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().text(), "frame too large: " + std::to_string(MaxFrameLength + 1));
}

struct DecodeCase {
  const char* name;
  Bytes input;
  // Counted from the start of the frame, on failures too: 4 when the length itself is refused, the
  // whole frame when the fault lies in its body.
  size_t consumed;
  const char* error;  // empty: a frame
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of its contents.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTable : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, ConsumesAndReports) {
  const auto& c = GetParam();
  Decoded d = DecodeFrame(c.input);
  EXPECT_EQ(d.consumed, c.consumed);
  if (std::string(c.error).empty()) {
    EXPECT_EQ(d.state, Decoded::State::Frame) << d.error.text();
  } else {
    ASSERT_EQ(d.state, Decoded::State::Failed);
    EXPECT_EQ(d.error.text(), c.error);
  }
}

// 12 is the smallest valid length, as the three header words alone need it; 11 is refused after
// four bytes although 14 more are there. With length 14, two bytes remain for metadata, so a
// metadata length of 2 fits and 3 does not, and either way 4 + 14 = 18 bytes are consumed.
// 0xFFFFFFFF must be read as unsigned, not as -1.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, DecodeTable,
    testing::Values(
        DecodeCase{"length12_meta0", RawFrame(12, TypeHeartbeat, 2, 0, ""), 16, ""},
        DecodeCase{"length11", RawFrame(11, 1, 2, 0, "xxxxxxxxxxxxxx"), 4, "invalid frame length: 11"},
        DecodeCase{"lengthTooLarge", RawFrame(MaxFrameLength + 1, 1, 2, 0, ""), 4,
                   "invalid frame length: 16777217"},
        DecodeCase{"lengthHuge", RawFrame(0xFFFFFFFF, 1, 2, 0, ""), 4, "invalid frame length: 4294967295"},
        DecodeCase{"serializer1", RawFrame(14, 1, 1, 0, "ab"), 18, "unsupported serializer: 1"},
        DecodeCase{"metaLenOneTooMany", RawFrame(14, 1, 2, 3, "{}"), 18, "invalid metadata length"},
        DecodeCase{"metaLenExact", RawFrame(14, 1, 2, 2, "{}"), 18, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, BadJsonIsInvalidMetadata) {
  Decoded d = DecodeFrame(Frame(1, "{x"));
  ASSERT_EQ(d.state, Decoded::State::Failed);
  // rfind with position 0 is a prefix test. The rest of the text comes from the JSON parser and is
  // not pinned down, but the cause must be kept.
  EXPECT_EQ(d.error.text().rfind("invalid metadata: ", 0), 0u);
  ASSERT_NE(d.error.cause(), nullptr);
}

// A reader with a metadata cache gets, frame by frame, exactly what a reader
// without one gets: records, errors and their texts.
TEST(Decode, MetadataCacheGivesTheSameResultsAsParsing) {
  const std::string a = R"({"connection":false,"channelId":"c-1","remoteIp":"10.0.0.1:5"})";
  // Same length as the record above and different in just two characters, so comparing lengths
  // alone would wrongly treat them as equal.
  const std::string b = R"({"connection":false,"channelId":"c-1","remoteIp":"10.0.0.2:6"})";
  // The order matters: a repeat, a change, a return to the first record, then empty and broken
  // metadata, and the first record once more. An earlier frame, good or bad, must not colour the
  // result of a later one.
  const std::vector<Bytes> frames = {
      Frame(TypeData, a, "x"),  Frame(TypeData, a, "yz"),
      Frame(TypeData, b, "w"),  Frame(TypeData, a),
      RawFrame(12, TypeData, 2, 0, ""),                           // no metadata: empty record
      Frame(TypeData, R"({"connection":"yes"})"),                  // wrong type
      Frame(TypeData, a.substr(0, a.size() - 1)),                  // cut short
      Frame(TypeData, R"({"connection":false,"remoteIp":null})"),  // null: empty
      Frame(TypeData, a, "again"),
  };
  // One cache lives through the whole loop; a new one per frame would have nothing to reuse.
  MetaCache cache;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    // DecodeBody takes what follows the length word, so the first four bytes are left out of both
    // the size and the copy.
    const uint32_t length = uint32_t(frames[i].size() - 4);
    std::shared_ptr<uint8_t[]> body(new uint8_t[length]);
    std::memcpy(body.get(), frames[i].data() + 4, length);
    auto plain = DecodeBody(body, length);
    auto cached = DecodeBody(body, length, &cache);
    ASSERT_EQ(plain.ok(), cached.ok());
    // Both results agree on success or failure by now. On failure the texts are compared and the
    // round ends, as there is no message to look at.
    if (!plain) {
      EXPECT_EQ(cached.error().text(), plain.error().text());
      continue;
    }
    EXPECT_EQ(cached->Type, plain->Type);
    EXPECT_EQ(cached->Meta, plain->Meta);
    EXPECT_EQ(cached->Data.text(), plain->Data.text());
  }
}

// The counterpart of the lengthTooLarge case: exactly 16777216 is still accepted. There is no
// metadata, so the payload fills everything but the 12 header bytes.
TEST(Decode, MaxFrameLengthIsAccepted) {
  std::string payload(MaxFrameLength - 12, 'p');
  Decoded d = DecodeFrame(RawFrame(MaxFrameLength, TypeData, 2, 0, payload));
  ASSERT_EQ(d.state, Decoded::State::Frame);
  EXPECT_EQ(d.message.Data.size(), payload.size());
  EXPECT_EQ(d.consumed, MaxFrameLength + 4u);
}

// The frame has 4 + 12 + 32 + 5 = 53 bytes, so the cuts run from 0 to 52 and fall inside every
// part of it. Too little data must be told apart from an error, even with no bytes at all.
TEST(Decode, EveryPrefixNeedsMoreThenTheWholeDecodes) {
  Bytes frame = Frame(TypeData, R"({"channelId":"c","remoteIp":"v"})", "hello");
  for (size_t cut = 0; cut < frame.size(); ++cut) {
    Decoded d = DecodeFrame(std::span(frame.data(), cut));
    ASSERT_EQ(d.state, Decoded::State::NeedMore) << "cut at " << cut;
  }
  Decoded d = DecodeFrame(frame);
  ASSERT_EQ(d.state, Decoded::State::Frame);
  EXPECT_EQ(d.message.Type, TypeData);
  EXPECT_EQ(d.message.Meta.ChannelID, "c");
  EXPECT_EQ(d.message.Meta.RemoteIP, "v");
  EXPECT_EQ(d.message.Data.text(), "hello");
}

struct MetaCase {
  const char* name;
  const char* json;
  bool ok;
  const char* echoed;  // EncodeMeta of the decoded record, when ok
};

void PrintTo(const MetaCase& c, std::ostream* os) { *os << c.name; }

class MetaTable : public testing::TestWithParam<MetaCase> {};

// Encoding the decoded record again checks all its fields in one comparison, including those that
// should have stayed empty. For refused metadata just the prefix is fixed, since the parser words
// the rest.
TEST_P(MetaTable, DecodesThenEchoes) {
  const auto& c = GetParam();
  Decoded d = DecodeFrame(Frame(TypeNewConn, c.json));
  if (!c.ok) {
    ASSERT_EQ(d.state, Decoded::State::Failed);
    EXPECT_EQ(d.error.text().rfind("invalid metadata: ", 0), 0u) << d.error.text();
    return;
  }
  ASSERT_EQ(d.state, Decoded::State::Frame) << d.error.text();
  EXPECT_EQ(EncodeMeta(d.message.Meta), c.echoed);
}

// Keys match in any letter case, but values must have the right type: "80" and 1.5 are not ports,
// and 7 is not a string. Null counts as empty, even for the whole metadata, while an array there
// is refused. Numbers and strings missing from a list entry come out as 0 and "".
INSTANTIATE_TEST_SUITE_P(
    ReadingRules, MetaTable,
    testing::Values(
        MetaCase{"anyLetterCase", R"({"CHANNELID":"c","RemoteIP":"a","Connection":true})", true,
                 R"({"connection":true,"channelId":"c","remoteIp":"a"})"},
        MetaCase{"unknownKeyDropped", R"({"extra":{"x":[1]},"serverId":"s"})", true,
                 R"({"connection":false,"serverId":"s"})"},
        MetaCase{"nullsLeaveEmpty",
                 R"({"connection":null,"remoteConfigList":null,"remoteResult":null,"kickReason":null})",
                 true, R"({"connection":false})"},
        MetaCase{"nullMetadata", "null", true, R"({"connection":false})"},
        MetaCase{"echoOrderIsFieldOrder", R"({"remoteIp":"v","channelId":"c","serverId":"s"})", true,
                 R"({"connection":false,"channelId":"c","serverId":"s","remoteIp":"v"})"},
        MetaCase{"nestedCaseAndUnknown",
                 R"({"remoteconfiglist":[{"LOCALPORT":80,"localip":"h","odd":1,"proxytype":"UDP"}]})",
                 true,
                 R"({"connection":false,"remoteConfigList":[{"remotePort":0,"localPort":80,"localIp":"h","remark":"","proxyType":"UDP","domain":""}]})"},
        MetaCase{"stringForConnection", R"({"connection":"true"})", false, ""},
        MetaCase{"fractionForPort", R"({"remoteConfigList":[{"localPort":1.5}]})", false, ""},
        MetaCase{"stringForPort", R"({"remoteConfigList":[{"localPort":"80"}]})", false, ""},
        MetaCase{"numberForString", R"({"channelId":7})", false, ""},
        MetaCase{"arrayMetadata", "[]", false, ""},
        MetaCase{"trailingGarbage", R"({} x)", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames over a real socket pair: the stream adapters and the end-of-stream texts.
class StreamTest : public testing::Test {
 protected:
  // Declared before the sockets because they are built on it, and so also destroyed after them.
  boost::asio::io_context io;
  test::PairSocket a{io}, b{io};
  // Also called by hand in the end-of-stream test, which needs a new connection for every case.
  void SetUp() override { test::ConnectPair(a, b); }
  // Writes raw bytes past the encoder, so a test can send half a frame or a bad one. The bytes
  // wait in the socket until the test reads.
  void Send(const Bytes& bytes) { boost::asio::write(a, boost::asio::buffer(bytes)); }
  Status ReadOne(Message& m) { return test::RunSync(io, Read(b, m)); }
};

// 70000 bytes do not fit a 16-bit length. The write finishes before the read begins, so the socket
// pair has to hold the whole frame meanwhile.
TEST_F(StreamTest, WriteThenReadRoundTrips) {
  Message out{TypeData, {}, Payload::Copy(std::string(70000, 'z'))};
  out.Meta.ChannelID = "ch";
  out.Meta.RemoteConfigList = {{1, 2, "::1", "r", "tcp", "", ""}};
  ASSERT_TRUE(test::RunSync(io, Write(a, out)).ok());
  Message in;
  ASSERT_TRUE(ReadOne(in).ok());
  EXPECT_EQ(in.Type, TypeData);
  EXPECT_EQ(in.Meta, out.Meta);
  EXPECT_EQ(in.Data.text(), out.Data.text());
}

TEST_F(StreamTest, EndBeforeAFrameIsEOF) {
  a.close();
  Message m;
  Status s = ReadOne(m);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "EOF");
  // The kind lets callers recognise a normal end without comparing texts.
  EXPECT_TRUE(s.error().Has(ErrorKind::EndOfStream));
}

// The stream ends after `keep` bytes of a heartbeat: "EOF" when that is before
// the first byte of either read (length or body), "unexpected EOF" inside one.
TEST_F(StreamTest, EndOfStreamTextDependsOnWhereItFalls) {
  // The length is read first and the body after it. Keeping 2 bytes ends inside the length, 4 ends
  // exactly between the two reads, and 10 and 35 end inside the body, the last one byte short of
  // the full 36.
  const std::pair<size_t, const char*> cases[] = {
      {2, "unexpected EOF"}, {4, "EOF"}, {10, "unexpected EOF"}, {35, "unexpected EOF"}};
  for (auto [keep, text] : cases) {
    // The last round closed one end and read the other to its end, so both sockets are replaced
    // before connecting again.
    a = test::PairSocket(io);
    b = test::PairSocket(io);
    SetUp();
    Bytes frame = Frame(TypeHeartbeat, R"({"connection":false})");
    Send(Bytes(frame.begin(), frame.begin() + keep));
    // Closing after the send still lets the reader receive the bytes already sent, and then the
    // end of the stream.
    a.close();
    Message m;
    Status s = ReadOne(m);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), text) << "kept " << keep;
  }
}

// The bad length stands alone with no body behind it. If the reader skipped 11 more bytes, it
// would eat into the good frame and the second read would fail.
TEST_F(StreamTest, BadLengthConsumesOnlyFourBytes) {
  Bytes bad = U32(11);
  Bytes good = Frame(TypeHeartbeat, "");
  Bytes both = bad;
  both.insert(both.end(), good.begin(), good.end());
  Send(both);
  Message m;
  EXPECT_EQ(ReadOne(m).error().text(), "invalid frame length: 11");
  ASSERT_TRUE(ReadOne(m).ok());
  EXPECT_EQ(m.Type, TypeHeartbeat);
}

// The same Message is read into twice. The second frame has neither metadata nor payload, so
// nothing from the first may remain in it.
TEST_F(StreamTest, EachFrameGetsAFreshRecord) {
  Send(Frame(TypeNewConn, R"({"channelId":"first","kickReason":"r"})", "data"));
  Send(Frame(TypeHeartbeat, ""));
  Message m;
  ASSERT_TRUE(ReadOne(m).ok());
  // A payload taken from the message must stay valid and unchanged after the next read overwrites
  // that message.
  Payload keep = m.Data;
  ASSERT_TRUE(ReadOne(m).ok());
  EXPECT_EQ(m.Meta, Meta{});
  EXPECT_TRUE(m.Data.empty());
  EXPECT_EQ(keep.text(), "data");
}

}  // namespace
}  // namespace lunvar::protocol
