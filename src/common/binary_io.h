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

// Any failure of encoding or decoding, with its text: callers that report
// both kinds alike catch this.
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes are wrong: the data ends early, or a value is out of range or
// breaks a rule of the format.
class MalformedData : public EncodingError {
 public:
  using EncodingError::EncodingError;
};

// The bytes could not be moved: the sink or source failed (a disk error, a
// full disk), whatever the bytes were.
class StreamFailure : public EncodingError {
 public:
  using EncodingError::EncodingError;
};

// Where encoded bytes go. write() writes all of it or throws StreamFailure.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const uint8_t* data, size_t len) = 0;
};

// Where encoded bytes come from. read() returns the bytes read, 0 at end of
// data, or throws StreamFailure. remaining() is how many bytes are known to
// be still readable (0 when the source cannot tell): decoders size arrays by
// it instead of trusting a stored count.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t read(uint8_t* data, size_t len) = 0;
  virtual uint64_t remaining() const { return 0; }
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
  // `count` 4-byte (or 8-byte) values from memory, each little-endian: one
  // copy on a little-endian machine.
  void put_u32_run(const void* values, size_t count);
  void put_u64_run(const void* values, size_t count);
  void flush();

 private:
  ByteSink& sink_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

// Buffered decoder. Every get_ throws MalformedData when the data ends early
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
  // `count` little-endian 4-byte (or 8-byte) values into memory.
  void get_u32_run(void* values, size_t count);
  void get_u64_run(void* values, size_t count);

  // Appends `count` values of T (4 or 8 bytes each) to out. The vector is
  // sized once when the data is known to hold them all; otherwise it grows
  // only as they arrive (reserve_hint at a time), so that a huge stated count
  // on short data ends in the end-of-data failure, not a huge allocation.
  template <typename T, typename Alloc>
  void append_run(std::vector<T, Alloc>& out, uint64_t count) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    // Runs that fit one piece need no size check (and no question to the
    // source, which can cost a system call).
    if (count > reserve_hint(count, sizeof(T)) && count <= known_available() / sizeof(T)) {
      const size_t old = out.size();
      out.resize(old + static_cast<size_t>(count));
      get_run(out.data() + old, static_cast<size_t>(count));
      return;
    }
    for (uint64_t left = count; left > 0;) {
      const size_t piece = reserve_hint(left, sizeof(T));
      const size_t old = out.size();
      out.resize(old + piece);
      get_run(out.data() + old, piece);
      left -= piece;
    }
  }

  // Bytes known to be still readable: what the buffer holds plus what the
  // source knows of (a hint: a file could still shrink under the reader).
  uint64_t known_available() const { return (end_ - pos_) + source_.remaining(); }

  // Room to reserve, or to grow by at once, as an element count, for a
  // sequence of `count` elements of `elem_size` bytes: never more than 1 MiB
  // worth, however large the stored count.
  static size_t reserve_hint(uint64_t count, size_t elem_size);

 private:
  template <typename T>
  void get_run(T* values, size_t count) {
    if constexpr (sizeof(T) == 4) {
      get_u32_run(values, count);
    } else {
      get_u64_run(values, count);
    }
  }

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
  uint64_t remaining() const override { return len_ - pos_; }

 private:
  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
};

// File descriptor sink and source (the descriptor is not owned). Failures
// carry the platform's text (os_error_text), e.g. "No space left on device
// (os error 28)".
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
  // What lies between the file position and the file's end for a regular
  // file, else 0.
  uint64_t remaining() const override;

 private:
  int fd_;
};

}  // namespace tarnvale

#endif  // TARNVALE_COMMON_BINARY_IO_H_
