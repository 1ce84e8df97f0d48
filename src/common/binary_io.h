// Streaming reader and writer of the table-file encoding: fixed-width
// little-endian integers, floats as bit patterns, one-byte truth values and
// option tags, u32 enum indexes, u64-counted sequences, strings and maps.
// Nothing between values: no names, tags, padding or header.
#ifndef TARNVALE_COMMON_BINARY_IO_H_
#define TARNVALE_COMMON_BINARY_IO_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnvale {

// A write failure or a decoding failure, with its text.
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where encoded bytes go. write() writes all of it or throws EncodingError.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const uint8_t* data, size_t len) = 0;
};

// Where encoded bytes come from. read() returns the bytes read, 0 at end of
// data, or throws EncodingError.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t read(uint8_t* data, size_t len) = 0;
};

// Buffered encoder. flush() writes out what remains; the destructor does not
// (a failure there would be lost).
class BinaryWriter {
 public:
  explicit BinaryWriter(ByteSink& sink, size_t buffer_size = 8192);
  void put_bytes(const void* data, size_t len);
  void put_u8(uint8_t v);
  void put_u32(uint32_t v);
  void put_u64(uint64_t v);
  void put_f32(float v);
  void put_bool(bool v) { put_u8(v ? 1 : 0); }
  void put_string(const std::string& s);
  void flush();

 private:
  ByteSink& sink_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

// Buffered decoder. Every get_ throws EncodingError when the data ends early
// or a value is invalid; it consumes exactly the bytes of the value.
class BinaryReader {
 public:
  explicit BinaryReader(ByteSource& source, size_t buffer_size = 8192);
  void get_bytes(void* data, size_t len);
  uint8_t get_u8();
  uint32_t get_u32();
  uint64_t get_u64();
  float get_f32();
  bool get_bool();                  // refuses bytes other than 0 and 1
  bool get_option_tag();            // refuses tags other than 0 and 1
  uint32_t get_enum_index(uint32_t variants);  // refuses i >= variants
  std::string get_string();         // refuses invalid UTF-8

  // Room to reserve, or to grow by at once, as an element count, for a
  // sequence of `count` elements of `elem_size` bytes: never more than 1 MiB
  // worth, however large the stored count.
  static size_t reserve_hint(uint64_t count, size_t elem_size);

 private:
  // One byte that must be 0 or 1; `expected` names the value in the error.
  bool get_zero_or_one(const char* expected);

  ByteSource& source_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// In-memory sink and source, for tests and small encodings.
class VectorSink : public ByteSink {
 public:
  void write(const uint8_t* data, size_t len) override { bytes.insert(bytes.end(), data, data + len); }
  std::vector<uint8_t> bytes;
};

class SpanSource : public ByteSource {
 public:
  SpanSource(const uint8_t* data, size_t len) : data_(data), len_(len) {}
  size_t read(uint8_t* out, size_t len) override;

 private:
  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
};

// File descriptor sink and source (the descriptor is not owned). Failures
// carry the platform's text, e.g. "No space left on device (os error 28)".
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(const uint8_t* data, size_t len) override;

 private:
  int fd_;
};

class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  size_t read(uint8_t* data, size_t len) override;

 private:
  int fd_;
};

// The platform's description of an OS error number, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace tarnvale

#endif  // TARNVALE_COMMON_BINARY_IO_H_
