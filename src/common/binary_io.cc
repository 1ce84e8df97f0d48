/*
 * Implements the buffered encoder and decoder and the in-memory and file-descriptor endpoints they
 * move bytes through. BinaryWriter gathers values in its buffer and hands them to the sink when it
 * fills or on flush; BinaryReader refills its buffer from the source and reads large requests
 * straight into the caller's memory. Single integers are assembled byte by byte in little-endian
 * order, so the encoding does not depend on the host; runs are one bulk copy on little-endian
 * hosts and a per-element swap elsewhere. Lengths read from the data never size an allocation at
 * once: strings grow in pieces capped by reserve_hint.
 */
#include "common/binary_io.h"

#include <errno.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/posix.h"
#include "common/utf8.h"

namespace tarnvale {

namespace {

// The 1 MiB growth cap: for 4-byte elements reserve_hint allows at most 262144 at a time.
constexpr size_t kMaxReserveBytes = 1 << 20;

// Builds the refusal text of the range checks, e.g. "invalid value: integer `2`, expected a
// boolean (0 or 1)".
std::string invalid_integer(uint64_t v, const char* expected) {
  return "invalid value: integer `" + std::to_string(v) + "`, expected " + expected;
}

}  // namespace

// ---------------------------------------------------------------- writer

BinaryWriter::BinaryWriter(ByteSink& sink, size_t buffer_size)
    : sink_(sink), buf_(buffer_size) {}

// Bytes that fit the free room are copied in; otherwise the buffer is flushed first, keeping bytes
// in order, then a request at least as large as the whole buffer goes straight to the sink and a
// smaller one starts the emptied buffer. With 8192 bytes, 8000 used and 300 to put, the 8000 are
// written and the 300 buffered.
void BinaryWriter::put_bytes(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Comparing with the free room rather than used_ + len cannot overflow, since used_ never
  // exceeds the buffer size.
  if (len <= buf_.size() - used_) {
    // memcpy is skipped for zero bytes, where data may be null.
    if (len > 0) std::memcpy(buf_.data() + used_, p, len);
    used_ += len;
    return;
  }
  flush();
  if (len >= buf_.size()) {
    // Too large to be worth buffering: straight through.
    sink_.write(p, len);
    return;
  }
  std::memcpy(buf_.data(), p, len);
  used_ = len;
}

void BinaryWriter::put_u8(uint8_t v) { put_bytes(&v, 1); }

void BinaryWriter::put_u32(uint32_t v) {
  uint8_t b[4];
  // Lowest byte first: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  put_bytes(b, 4);
}

void BinaryWriter::put_u64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  put_bytes(b, 8);
}

// The bit pattern is stored, so NaN payloads and negative zero come back exactly.
void BinaryWriter::put_f32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  put_u32(bits);
}

// A u64 byte count, then the bytes with no terminator; an empty string is eight zero bytes.
void BinaryWriter::put_string(const std::string& s) {
  put_u64(s.size());
  put_bytes(s.data(), s.size());
}

namespace {

// Byte-swaps `count` values of `width` bytes in place.
void swap_each(uint8_t* p, size_t count, size_t width) {
  for (size_t i = 0; i < count; ++i) std::reverse(p + i * width, p + (i + 1) * width);
}

}  // namespace

void BinaryWriter::put_u32_run(const void* values, size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    put_bytes(values, count * 4);
  } else {
    const auto* p = static_cast<const uint8_t*>(values);
    for (size_t i = 0; i < count; ++i) {
      uint32_t v;
      std::memcpy(&v, p + 4 * i, 4);
      put_u32(v);
    }
  }
}

void BinaryWriter::put_u64_run(const void* values, size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    put_bytes(values, count * 8);
  } else {
    const auto* p = static_cast<const uint8_t*>(values);
    for (size_t i = 0; i < count; ++i) {
      uint64_t v;
      std::memcpy(&v, p + 8 * i, 8);
      put_u64(v);
    }
  }
}

void BinaryWriter::flush() {
  if (used_ == 0) return;
  // Clear first: after a failed write the buffered bytes are dropped rather
  // than written twice by a later flush.
  size_t n = used_;
  used_ = 0;
  sink_.write(buf_.data(), n);
}

// ---------------------------------------------------------------- reader

BinaryReader::BinaryReader(ByteSource& source, size_t buffer_size)
    : source_(source), buf_(std::max<size_t>(buffer_size, 1)) {}

// Serves from the buffer; when it is empty, a request of at least the buffer's size is read
// directly, looping over partial reads, and a smaller one refills it. A zero read before the
// request is met throws, leaving the bytes already copied in place.
void BinaryReader::get_bytes(void* data, size_t len) {
  auto* out = static_cast<uint8_t*>(data);
  while (len > 0) {
    if (pos_ == end_) {
      if (len >= buf_.size()) {
        // Large request with an empty buffer: read straight into place.
        size_t n = source_.read(out, len);
        if (n == 0) throw MalformedData("unexpected end of file");
        out += n;
        len -= n;
        continue;
      }
      pos_ = 0;
      end_ = source_.read(buf_.data(), buf_.size());
      // After a failed refill pos_ and end_ are both 0, so the buffer still reads as empty.
      if (end_ == 0) throw MalformedData("unexpected end of file");
    }
    size_t take = std::min(len, end_ - pos_);
    std::memcpy(out, buf_.data() + pos_, take);
    pos_ += take;
    out += take;
    len -= take;
  }
}

void BinaryReader::get_u32_run(void* values, size_t count) {
  get_bytes(values, count * 4);
  // The bytes arrive in file order, so only a big-endian host reverses each value afterwards.
  if constexpr (std::endian::native != std::endian::little) {
    swap_each(static_cast<uint8_t*>(values), count, 4);
  }
}

void BinaryReader::get_u64_run(void* values, size_t count) {
  get_bytes(values, count * 8);
  if constexpr (std::endian::native != std::endian::little) {
    swap_each(static_cast<uint8_t*>(values), count, 8);
  }
}

uint8_t BinaryReader::get_u8() {
  uint8_t v;
  get_bytes(&v, 1);
  return v;
}

uint32_t BinaryReader::get_u32() {
  uint8_t b[4];
  get_bytes(b, 4);
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[i]) << (8 * i);
  return v;
}

uint64_t BinaryReader::get_u64() {
  uint8_t b[8];
  get_bytes(b, 8);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

float BinaryReader::get_f32() {
  uint32_t bits = get_u32();
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

bool BinaryReader::get_zero_or_one(const char* expected) {
  uint8_t b = get_u8();
  if (b > 1) throw MalformedData(invalid_integer(b, expected));
  return b == 1;
}

bool BinaryReader::get_bool() { return get_zero_or_one("a boolean (0 or 1)"); }

bool BinaryReader::get_option_tag() { return get_zero_or_one("an option tag (0 or 1)"); }

// With variants 3, a stored 3 is refused as outside "variant index 0 <= i < 3".
uint32_t BinaryReader::get_enum_index(uint32_t variants) {
  uint32_t i = get_u32();
  if (i >= variants) {
    std::string expected = "variant index 0 <= i < " + std::to_string(variants);
    throw MalformedData(invalid_integer(i, expected.c_str()));
  }
  return i;
}

std::string BinaryReader::get_string() {
  uint64_t len = get_u64();
  std::string s;
  s.reserve(reserve_hint(len, 1));
  // Grow only as bytes actually arrive, so a huge stated length on a short
  // input ends in the end-of-data failure instead of a huge allocation.
  uint64_t left = len;
  while (left > 0) {
    size_t piece = reserve_hint(left, 1);
    size_t old = s.size();
    s.resize(old + piece);
    get_bytes(s.data() + old, piece);
    left -= piece;
  }
  // utf8_error_offset returns the string's size when every byte is valid, otherwise the offset of
  // the first bad byte.
  size_t bad = utf8_error_offset(s);
  if (bad != s.size()) {
    throw MalformedData("invalid value: string is not valid UTF-8 (invalid byte at offset " +
                        std::to_string(bad) + ")");
  }
  return s;
}

size_t BinaryReader::reserve_hint(uint64_t count, size_t elem_size) {
  // An element size of 0 counts as 1, so the division is defined; 8-byte elements cap at 131072.
  uint64_t cap = kMaxReserveBytes / std::max<size_t>(elem_size, 1);
  return static_cast<size_t>(std::min<uint64_t>(count, cap));
}

// ---------------------------------------------------------------- sinks and sources

size_t SpanSource::read(uint8_t* out, size_t len) {
  // pos_ grows only by what was taken, so len_ - pos_ never wraps; at the end this returns 0,
  // which get_bytes treats as end of data.
  size_t take = std::min(len, len_ - pos_);
  if (take > 0) std::memcpy(out, data_ + pos_, take);
  pos_ += take;
  return take;
}

void FdSink::write(const uint8_t* data, size_t len) {
  // A nonzero result is kNoProgress or an error number, turned into the StreamFailure text.
  if (int err = write_all(fd_, data, len)) {
    throw StreamFailure(err == kNoProgress ? "failed to write whole buffer" : os_error_text(err));
  }
}

size_t FdSource::read(uint8_t* data, size_t len) {
  // A negative result is reported with errno's text; 0 means end of file.
  ssize_t n = read_some(fd_, data, len);
  if (n < 0) throw StreamFailure(os_error_text(errno));
  return static_cast<size_t>(n);
}

// Used by append_run through known_available as a bound on how many stored elements can still
// arrive.
uint64_t FdSource::remaining() const { return bytes_left_in_file(fd_); }

}  // namespace tarnvale
