// The table file: metadata list, then the index, streamed both ways.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/binary_io.h"
#include "database/metadata_index.h"
#include "test_util.h"

namespace tarnvale {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using test::expect_db_error;

// Encodes v in 8 bytes, least significant byte first, as the file does for every count and length:
// 258 gives 02 01 00 00 00 00 00 00.
Bytes u64le(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

// A string is its byte count as a u64le, then its raw bytes with no terminator: "id" gives 02 00
// 00 00 00 00 00 00 69 64, 10 bytes.
Bytes str_bytes(const std::string& s) {
  Bytes b = u64le(s.size());
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// Joins the parts in the given order, so an expected file is written as its fields in file order.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The index's own encoding, as the table file must embed it.
Bytes index_bytes(const HNSWIndex& index) {
  VectorSink sink;
  BinaryWriter w(sink);
  // The table file must hold exactly these bytes after its metadata part, so tests compare whole
  // files against this plus hand-built metadata.
  index.serialize(w);
  // Flushing before reading sink.bytes makes sure whatever the writer still holds reaches the
  // sink.
  w.flush();
  return sink.bytes;
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads back as an empty vector, which then fails the comparison
  // rather than throwing.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const Bytes& b) {
  // trunc makes a shorter write replace a longer old file completely.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  ASSERT_TRUE(out.good());
}

// Builds a table with varied rows and metadata. With dim 2, row 1 is (2.5, 5.5), since (7 + 0) %
// 11 - 4.5 = 2.5 and (7 + 3) % 11 - 4.5 = 5.5. Row 3 gets "id" and "tag"; rows that are multiples
// of 5, such as 0 and 15, end up with no entry at all, because the clear comes after the tag.
MetadataIndex make_table(uint64_t rows, uint64_t dim, DistanceAlgorithm dist) {
  MetadataIndex t = MetadataIndex::create(dim, dist);
  for (uint64_t i = 0; i < rows; ++i) {
    std::vector<float> v(dim);
    for (uint64_t j = 0; j < dim; ++j) v[j] = static_cast<float>((i * 7 + j * 3) % 11) - 4.5f;
    MetadataMap m{{"id", std::to_string(i)}};
    if (i % 3 == 0) m["tag"] = "row " + std::to_string(i) + " \xC3\xA9";
    if (i % 5 == 0) m.clear();
    t.add(v, m);
  }
  return t;
}

class TableFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return tmp_.file(name); }

  test::TempDir tmp_{"table_file_test."};
  // Members initialise in declaration order, so dir_ can read tmp_ only because tmp_ is declared
  // first.
  fs::path dir_ = tmp_.path();
};

// The metadata part is 8 (record count) + 8 + 10 + 9 (row 0: entry count, key, value) + 8 (row 1:
// entry count) = 43 bytes, and the index follows it directly.
TEST_F(TableFileTest, WorkedExampleMetadataIs43Bytes) {
  MetadataIndex t = MetadataIndex::create(2, DistanceAlgorithm::Cosine);
  t.add({1.0f, 2.0f}, {{"id", "7"}});
  t.add({3.0f, 4.0f}, {});
  t.save(path("t.db"));
  const Bytes expected_metadata{
      0x02, 0, 0, 0, 0, 0, 0, 0,                          // two records
      0x01, 0, 0, 0, 0, 0, 0, 0,                          // row 0: one entry
      0x02, 0, 0, 0, 0, 0, 0, 0, 0x69, 0x64,              // "id"
      0x01, 0, 0, 0, 0, 0, 0, 0, 0x37,                    // "7"
      0x00, 0, 0, 0, 0, 0, 0, 0,                          // row 1: no entry
  };
  ASSERT_EQ(expected_metadata.size(), 43u);
  EXPECT_EQ(read_file(path("t.db")), cat({expected_metadata, index_bytes(t.inner)}));
}

// One record per case: the keys must come out in ascending byte order with
// byte lengths, whatever the order of insertion.
TEST_F(TableFileTest, MetadataRecordEncoding) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> inserted;
    Bytes record;
  };
  // Six bytes but two characters, so the expected length 6 shows that lengths count bytes.
  const std::string euro2 = "\xE2\x82\xAC\xE2\x82\xAC";  // two 3-byte characters
  const std::vector<Case> cases{
      {"no entry", {}, u64le(0)},
      {"empty key and value", {{"", ""}}, cat({u64le(1), u64le(0), u64le(0)})},
      {"upper case before lower case",
       {{"b", "1"}, {"a", "2"}, {"B", "3"}, {"A", "4"}},
       cat({u64le(4), str_bytes("A"), str_bytes("4"), str_bytes("B"), str_bytes("3"),
            str_bytes("a"), str_bytes("2"), str_bytes("b"), str_bytes("1")})},
      {"prefix first", {{"ab", "x"}, {"a", "y"}},
       cat({u64le(2), str_bytes("a"), str_bytes("y"), str_bytes("ab"), str_bytes("x")})},
      {"lengths count bytes",
       {{euro2, "\xC3\xA9"}},
       cat({u64le(1), u64le(6), Bytes(euro2.begin(), euro2.end()), u64le(2),
            Bytes{0xC3, 0xA9}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataIndex t = MetadataIndex::create(1, DistanceAlgorithm::L2Sqr);
    MetadataMap m;
    for (const auto& [k, v] : c.inserted) m[k] = v;
    t.add({1.0f}, m);
    t.save(path("r.db"));
    // The leading u64le(1) is the record count for the single row, so c.record is compared on its
    // own between fixed neighbours.
    EXPECT_EQ(read_file(path("r.db")), cat({u64le(1), c.record, index_bytes(t.inner)}));
    // Loading must give back the same map, whatever the order of insertion.
    EXPECT_EQ(MetadataIndex::load(path("r.db")).metadata, std::vector<MetadataMap>{m});
  }
}

TEST_F(TableFileTest, EmptyTableRoundTrip) {
  MetadataIndex t = MetadataIndex::create(3, DistanceAlgorithm::Cosine);
  t.save(path("e.db"));
  Bytes file = read_file(path("e.db"));
  EXPECT_EQ(file, cat({u64le(0), index_bytes(t.inner)}));
  EXPECT_EQ(file.size(), 8u + 138u);
  MetadataIndex back = MetadataIndex::load(path("e.db"));
  EXPECT_EQ(back.len(), 0u);
  EXPECT_EQ(back.dim(), 3u);
  EXPECT_TRUE(back.search(std::vector<float>{1, 0, 0}, 5, std::nullopt, std::nullopt).empty());
}

TEST_F(TableFileTest, SaveThenLoadGivesTheSameTable) {
  for (auto dist : {DistanceAlgorithm::L2Sqr, DistanceAlgorithm::Cosine}) {
    SCOPED_TRACE(static_cast<int>(dist));
    MetadataIndex t = make_table(80, 5, dist);
    t.save(path("t.db"));
    MetadataIndex back = MetadataIndex::load(path("t.db"));
    EXPECT_EQ(back.dim(), t.dim());
    EXPECT_EQ(back.dist(), t.dist());
    EXPECT_EQ(back.metadata, t.metadata);
    EXPECT_EQ(index_bytes(back.inner), index_bytes(t.inner));
    // The norm cache is rebuilt bit for bit.
    EXPECT_EQ(back.inner.norms(), t.inner.norms());
    // Every seventh row is queried, moved by 0.3 on its first coordinate so that the query is not
    // itself a stored row, and the loaded table must return identical hits and distances for each
    // k.
    for (uint64_t i = 0; i < 80; i += 7) {
      std::vector<float> q = t.get_row_by_id(i).first;
      q[0] += 0.3f;
      for (uint64_t k : {1u, 5u, 20u}) {
        EXPECT_EQ(back.search(q, k, std::nullopt, std::nullopt),
                  t.search(q, k, std::nullopt, std::nullopt))
            << "query " << i << " k " << k;
      }
    }
    // The loaded table takes new rows.
    back.add(std::vector<float>(5, 1.0f), {{"id", "new"}});
    EXPECT_EQ(back.len(), 81u);
    EXPECT_EQ(back.metadata.size(), 81u);
  }
}

TEST_F(TableFileTest, SaveOverLongerFileLeavesOnlyTheNewContent) {
  // The old content is far longer than the new file, so any of its bytes left after the save would
  // show at the end.
  write_file(path("t.db"), Bytes(20000, 0xAB));
  MetadataIndex t = make_table(3, 2, DistanceAlgorithm::L2Sqr);
  t.save(path("t.db"));
  // Row 0 has no entry, rows 1 and 2 one each.
  EXPECT_EQ(read_file(path("t.db")),
            cat({u64le(3), u64le(0), u64le(1), str_bytes("id"), str_bytes("1"), u64le(1),
                 str_bytes("id"), str_bytes("2"), index_bytes(t.inner)}));
  EXPECT_EQ(MetadataIndex::load(path("t.db")).metadata, t.metadata);
}

TEST_F(TableFileTest, NewFileMode0666LessUmaskExistingFileKeepsItsBits) {
  MetadataIndex t = make_table(2, 2, DistanceAlgorithm::L2Sqr);
  // With umask 027, a new file created as 0666 comes out 0666 & ~027 = 0640; the second save after
  // chmod 0600 must keep 0600 instead of applying the mask again.
  mode_t old = ::umask(027);
  t.save(path("new.db"));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path("new.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  ASSERT_EQ(::chmod(path("new.db").c_str(), 0600), 0);
  t.save(path("new.db"));
  ASSERT_EQ(::stat(path("new.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TableFileTest, TrailingBytesAreIgnored) {
  MetadataIndex t = make_table(10, 3, DistanceAlgorithm::Cosine);
  t.save(path("t.db"));
  Bytes file = read_file(path("t.db"));
  // Junk that would be refused if it were read: a bad tag, then garbage.
  Bytes junk(9000, 0xFF);
  write_file(path("t.db"), cat({file, junk}));
  MetadataIndex back = MetadataIndex::load(path("t.db"));
  EXPECT_EQ(back.metadata, t.metadata);
  EXPECT_EQ(index_bytes(back.inner), index_bytes(t.inner));
}

TEST_F(TableFileTest, EveryTruncationIsRefused) {
  MetadataIndex t = make_table(4, 2, DistanceAlgorithm::L2Sqr);
  t.save(path("t.db"));
  const Bytes file = read_file(path("t.db"));
  // Every length from 0 up to one byte short of the full file must be refused with DbError,
  // including the empty file and cuts inside the index part.
  for (size_t cut = 0; cut < file.size(); ++cut) {
    write_file(path("cut.db"), Bytes(file.begin(), file.begin() + cut));
    EXPECT_THROW(MetadataIndex::load(path("cut.db")), DbError) << "cut at " << cut;
  }
  write_file(path("cut.db"), file);
  EXPECT_EQ(MetadataIndex::load(path("cut.db")).len(), 4u);
}

// Hand-made files whose metadata part is damaged.
TEST_F(TableFileTest, DamagedMetadataIsRefused) {
  MetadataIndex one_row = make_table(1, 2, DistanceAlgorithm::L2Sqr);
  // Row 0 of make_table has no entry, so this index matches a file with one empty record; each
  // case changes only the metadata part.
  const Bytes index = index_bytes(one_row.inner);
  const Bytes empty_record = u64le(0);
  struct Case {
    const char* name;
    Bytes file;
  };
  const std::vector<Case> cases{
      {"key not UTF-8", cat({u64le(1), u64le(1), str_bytes("\xFF"), str_bytes("v"), index})},
      {"value not UTF-8",
       cat({u64le(1), u64le(1), str_bytes("k"), str_bytes("\xC3\x28"), index})},
      {"more records than rows", cat({u64le(2), empty_record, empty_record, index})},
      {"fewer records than rows", cat({u64le(0), index})},
      {"huge record count", cat({u64le(uint64_t{1} << 40), empty_record, empty_record})},
      {"huge entry count", cat({u64le(1), u64le(uint64_t{1} << 40), str_bytes("k")})},
      {"huge string length", cat({u64le(1), u64le(1), u64le(uint64_t{1} << 60), Bytes{'a'}})},
  };
  for (const auto& c : cases) {
    write_file(path("bad.db"), c.file);
    EXPECT_THROW(MetadataIndex::load(path("bad.db")), DbError) << c.name;
  }
  // The well-formed variant of the same file loads.
  write_file(path("bad.db"), cat({u64le(1), empty_record, index}));
  EXPECT_EQ(MetadataIndex::load(path("bad.db")).len(), 1u);
}

TEST_F(TableFileTest, StoredKeysInAnyOrderAndLaterDuplicateWins) {
  MetadataIndex one_row = make_table(1, 2, DistanceAlgorithm::Cosine);
  // Keys are stored out of order and "k" appears twice: the loader does not require the ascending
  // order the writer produces, and the later "k" value replaces the earlier one.
  Bytes record = cat({u64le(4), str_bytes("z"), str_bytes("last"), str_bytes("k"),
                      str_bytes("first"), str_bytes("a"), str_bytes("x"), str_bytes("k"),
                      str_bytes("second")});
  write_file(path("dup.db"), cat({u64le(1), record, index_bytes(one_row.inner)}));
  MetadataIndex back = MetadataIndex::load(path("dup.db"));
  EXPECT_EQ(back.metadata,
            (std::vector<MetadataMap>{{{"a", "x"}, {"k", "second"}, {"z", "last"}}}));
}

TEST_F(TableFileTest, OpenFailuresCarryThePlatformText) {
  MetadataIndex t = make_table(2, 2, DistanceAlgorithm::L2Sqr);
  expect_db_error([&] { MetadataIndex::load(path("absent.db")); },
                  "No such file or directory (os error 2)");
  expect_db_error([&] { MetadataIndex::load(path("no/such/dir/t.db")); },
                  "No such file or directory (os error 2)");
  expect_db_error([&] { t.save(path("no/such/dir/t.db")); },
                  "No such file or directory (os error 2)");
  // A failed save into a missing directory must not create any part of that path.
  EXPECT_FALSE(fs::exists(dir_ / "no"));
  expect_db_error([&] { t.save(dir_.string()); }, "Is a directory (os error 21)");
  // A directory opens for reading but cannot be read.
  expect_db_error([&] { MetadataIndex::load(dir_.string()); }, "Is a directory (os error 21)");
}

// The last buffer's write is the one that fails for a small table, and it
// must not be lost in a destructor.
TEST_F(TableFileTest, FailedWritesAreReported) {
  // Writes to /dev/full fail with "No space left on device", so the error can only surface when
  // buffered data is written out.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char* name;
    uint64_t rows;
  };
  for (Case c : {Case{"fits in one buffer", 1}, Case{"several buffers", 100}}) {
    MetadataIndex t = make_table(c.rows, 4, DistanceAlgorithm::L2Sqr);
    if (c.rows > 1) {
      // Over 8192 bytes of index makes the 100-row case span more than one buffer, so an earlier
      // write fails as well as the last one.
      ASSERT_GT(index_bytes(t.inner).size(), 8192u);
    }
    expect_db_error([&] { t.save("/dev/full"); }, "No space left on device (os error 28)");
    // A failed save leaves the table in memory as it was.
    EXPECT_EQ(t.len(), c.rows);
  }
}

}  // namespace
}  // namespace tarnvale
