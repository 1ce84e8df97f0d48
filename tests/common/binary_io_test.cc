/*
 * Tests the binary writer and reader, and the descriptor-backed sink and source. The writer tests
 * check the exact little-endian layout and when buffered bytes reach the sink. A round trip
 * through one-byte reads checks that values decode across refills and that no byte beyond the last
 * value is taken. Parameterized cases feed malformed input and check that each refusal's message
 * names the fault. The remaining tests cover UTF-8 acceptance, the capped reserve hint, and the
 * error types and platform text that descriptor I/O gives.
 */
#include "common/binary_io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace tarnvale {
namespace {

// A sink that records every write call, to see how the writer buffers.
class CountingSink : public ByteSink {
 public:
  // Records each call's length separately, so a test can see how the writer batched its output.
  void write(const uint8_t* data, size_t len) override {
    calls.push_back(len);
    bytes.insert(bytes.end(), data, data + len);
  }
  std::vector<size_t> calls;
  std::vector<uint8_t> bytes;
};

// A sink that fails on its first write.
class FailingSink : public ByteSink {
 public:
  void write(const uint8_t*, size_t) override {
    ++calls;
    // Throws the platform's out-of-space text before storing anything, as a full disk would.
    throw EncodingError("No space left on device (os error 28)");
  }
  int calls = 0;
};

// A source that hands out at most one byte per read, to exercise refills.
class TrickleSource : public ByteSource {
 public:
  explicit TrickleSource(std::vector<uint8_t> data) : data_(std::move(data)) {}
  size_t read(uint8_t* out, size_t len) override {
    // Gives at most one byte per call, so every multi-byte value forces the reader to refill
    // repeatedly.
    if (pos_ == data_.size() || len == 0) return 0;
    *out = data_[pos_++];
    return 1;
  }
  size_t consumed() const { return pos_; }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

TEST(BinaryWriterTest, FixedWidthLittleEndianLayout) {
  VectorSink sink;
  BinaryWriter w(sink);
  w.put_u8(0xAB);
  w.put_u32(0x01020304);
  w.put_u64(0x1122334455667788ULL);
  w.put_f32(-0.0f);
  w.put_bool(true);
  w.put_bool(false);
  w.put_string("id");
  w.flush();
  // u8 AB; u32 as 04 03 02 01; u64 from 88 down to 11; -0.0f has only its sign bit set, 00 00 00
  // 80; bools 01 and 00; the string is a u64 length of 2 followed by 'i' and 'd'.
  std::vector<uint8_t> want = {0xAB, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44,
                               0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x02,
                               0,    0,    0,    0,    0,    0,    0,    'i',  'd'};
  EXPECT_EQ(sink.bytes, want);
}

TEST(BinaryWriterTest, BuffersUntilFlushAndPassesLargeValuesThrough) {
  CountingSink sink;
  BinaryWriter w(sink, 16);
  w.put_u64(1);
  w.put_u32(2);
  EXPECT_TRUE(sink.calls.empty()) << "nothing written before the buffer fills";
  // 8 + 4 = 12 bytes are buffered, and 8 more would make 20 > 16, so the 12 go out first.
  w.put_u64(3);  // does not fit: the 12 buffered bytes go out first
  ASSERT_EQ(sink.calls, std::vector<size_t>({12}));
  std::vector<uint8_t> big(40, 7);
  w.put_bytes(big.data(), big.size());
  // The 40 bytes exceed the 16-byte buffer, so the buffered 8 are flushed and the 40 are written
  // directly: 12 + 8 + 40 = 60 bytes.
  EXPECT_EQ(sink.calls, std::vector<size_t>({12, 8, 40}));
  w.flush();
  w.flush();  // an empty flush writes nothing
  EXPECT_EQ(sink.calls.size(), 3u);
  EXPECT_EQ(sink.bytes.size(), 60u);
}

TEST(BinaryWriterTest, FailureOfTheLastFlushIsReported) {
  FailingSink sink;
  BinaryWriter w(sink);
  // The 8 bytes fit in the default buffer, so the sink's failure only surfaces at flush.
  w.put_u64(5);
  EXPECT_EQ(sink.calls, 0);
  EXPECT_THROW(w.flush(), EncodingError);
  EXPECT_EQ(sink.calls, 1);
}

TEST(BinaryReaderTest, RoundTripOfEveryKindThroughTinyReads) {
  VectorSink sink;
  // Buffers of 3 and 2 bytes, with a one-byte source, make most values straddle both buffer
  // boundaries.
  BinaryWriter w(sink, 3);
  // A NaN with payload bits; the test compares exact bits, so any canonicalisation of the NaN
  // would fail it.
  uint32_t nan_bits = 0x7FC01234;
  float nan;
  std::memcpy(&nan, &nan_bits, 4);
  w.put_u8(9);
  w.put_u32(0xDEADBEEF);
  w.put_u64(~0ULL);
  w.put_f32(nan);
  w.put_f32(-0.0f);
  w.put_bool(true);
  w.put_string("h\xC3\xA9llo");
  w.put_string("");
  w.flush();
  // consumed() must then equal size - 1, proving the reader takes no byte it does not decode.
  sink.bytes.push_back(0xEE);  // trailing byte, never touched

  TrickleSource src(sink.bytes);
  BinaryReader r(src, 2);
  EXPECT_EQ(r.get_u8(), 9);
  EXPECT_EQ(r.get_u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.get_u64(), ~0ULL);
  float f = r.get_f32();
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  EXPECT_EQ(bits, nan_bits);
  f = r.get_f32();
  EXPECT_TRUE(f == 0.0f && std::signbit(f));
  EXPECT_TRUE(r.get_bool());
  EXPECT_EQ(r.get_string(), "h\xC3\xA9llo");
  EXPECT_EQ(r.get_string(), "");
  EXPECT_EQ(src.consumed(), sink.bytes.size() - 1);
}

struct RefusalCase {
  const char* name;
  std::vector<uint8_t> data;
  int kind;  // 0 bool, 1 option tag, 2 enum of 2, 3 string, 4 u64, 5 u32
  const char* message_part;
};

class BinaryReaderRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BinaryReaderRefusalTest, RefusesWithAClearMessage) {
  const RefusalCase& c = GetParam();
  SpanSource src(c.data.data(), c.data.size());
  BinaryReader r(src);
  try {
    switch (c.kind) {
      case 0: r.get_bool(); break;
      case 1: r.get_option_tag(); break;
      case 2: r.get_enum_index(2); break;
      case 3: r.get_string(); break;
      case 4: r.get_u64(); break;
      case 5: r.get_u32(); break;
    }
    FAIL() << "accepted";
  } catch (const EncodingError& e) {
    // Only a substring of the message is required, so wording around it may change.
    EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
  }
}

// Encodes a u64 little-endian length, then the raw bytes, so that invalid UTF-8 can be handed to
// the reader.
std::vector<uint8_t> string_bytes(const std::string& s) {
  std::vector<uint8_t> out;
  uint64_t n = s.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  for (char ch : s) out.push_back(static_cast<uint8_t>(ch));
  return out;
}

// Bool and option tag take only 0 or 1; the enum index is a 4-byte u32 checked against 2;
// hugeString declares a length of 2^40 with one byte behind it, and is refused as end of file; the
// last five cases are malformed UTF-8 of the kinds their names give.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryReaderRefusalTest,
    ::testing::Values(
        RefusalCase{"bool2", {2}, 0, "integer `2`"},
        RefusalCase{"bool255", {255}, 0, "integer `255`"},
        RefusalCase{"tag2", {2}, 1, "integer `2`"},
        RefusalCase{"enum2", {2, 0, 0, 0}, 2,
                    "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        RefusalCase{"enumHuge", {0xFF, 0xFF, 0xFF, 0xFF}, 2, "integer `4294967295`"},
        RefusalCase{"emptyBool", {}, 0, "unexpected end of file"},
        RefusalCase{"shortU64", {1, 2, 3, 4, 5, 6, 7}, 4, "unexpected end of file"},
        RefusalCase{"shortU32", {1, 2, 3}, 5, "unexpected end of file"},
        RefusalCase{"shortString", {5, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}, 3,
                    "unexpected end of file"},
        RefusalCase{"hugeString", {0, 0, 0, 0, 0, 1, 0, 0, 'a'}, 3, "unexpected end of file"},
        RefusalCase{"loneContinuation", string_bytes("a\x80"), 3, "UTF-8"},
        RefusalCase{"overlong", string_bytes("\xC0\xAF"), 3, "UTF-8"},
        RefusalCase{"surrogate", string_bytes("\xED\xA0\x80"), 3, "UTF-8"},
        RefusalCase{"aboveMax", string_bytes("\xF4\x90\x80\x80"), 3, "UTF-8"},
        RefusalCase{"truncatedSeq", string_bytes("ab\xE2\x82"), 3, "UTF-8"}),
    test::CaseName());

TEST(BinaryReaderTest, AcceptsEveryValidUtf8Width) {
  // Holds characters of UTF-8 widths 1, 2, 3 and 4 bytes, each of which must pass unchanged.
  std::string s = "a\xC2\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
  std::vector<uint8_t> data = string_bytes(s);
  SpanSource src(data.data(), data.size());
  BinaryReader r(src);
  EXPECT_EQ(r.get_string(), s);
}

TEST(BinaryReaderTest, ReserveHintIsCappedAtOneMebibyte) {
  // The hint is the count capped at 1 MiB divided by the element size: 2^40 four-byte values give
  // 262144, and 0 stays 0.
  EXPECT_EQ(BinaryReader::reserve_hint(10, 4), 10u);
  EXPECT_EQ(BinaryReader::reserve_hint(1ULL << 40, 4), (1u << 20) / 4);
  EXPECT_EQ(BinaryReader::reserve_hint(1ULL << 40, 1), 1u << 20);
  EXPECT_EQ(BinaryReader::reserve_hint(~0ULL, 8), (1u << 20) / 8);
  EXPECT_EQ(BinaryReader::reserve_hint(0, 8), 0u);
}

TEST(FdTest, WritesAndReadsThroughADescriptor) {
  char path[] = "/tmp/binary_io_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> payload(20000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  {
    FdSink sink(fd);
    BinaryWriter w(sink);
    w.put_u64(payload.size());
    w.put_bytes(payload.data(), payload.size());
    w.flush();
  }
  // Writer and reader share the descriptor's offset, so it is rewound before reading back.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  FdSource src(fd);
  BinaryReader r(src);
  ASSERT_EQ(r.get_u64(), payload.size());
  std::vector<uint8_t> back(payload.size());
  r.get_bytes(back.data(), back.size());
  EXPECT_EQ(back, payload);
  // Running out of data is MalformedData, unlike the StreamFailure that OS errors raise below.
  EXPECT_THROW(r.get_u8(), MalformedData);  // the data ended: the bytes are wrong
  close(fd);
  unlink(path);
}

TEST(FdTest, FailuresCarryThePlatformText) {
  // Every write to /dev/full fails with ENOSPC; the check is skipped where the device cannot be
  // opened.
  int fd = open("/dev/full", O_WRONLY);
  if (fd >= 0) {
    FdSink sink(fd);
    uint8_t b[4] = {1, 2, 3, 4};
    try {
      sink.write(b, 4);
      ADD_FAILURE() << "write to /dev/full succeeded";
    } catch (const StreamFailure& e) {  // the disk failed, not the bytes
      EXPECT_STREQ(e.what(), "No space left on device (os error 28)");
    }
    close(fd);
  }
  // -1 is never a valid descriptor, so the read fails with EBADF.
  FdSource bad(-1);
  uint8_t b;
  try {
    bad.read(&b, 1);
    ADD_FAILURE() << "read from a closed descriptor succeeded";
  } catch (const StreamFailure& e) {
    EXPECT_STREQ(e.what(), "Bad file descriptor (os error 9)");
  }
}

}  // namespace
}  // namespace tarnvale
