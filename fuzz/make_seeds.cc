// Writes the fuzzers' seed files with the project's own writers: table files
// with MetadataIndex::save and briefs with VecDBBrief::save.
//   make_fuzz_seeds TABLE_DIR BRIEF_DIR
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/posix.h"
#include "database/brief.h"
#include "database/metadata_index.h"

namespace {

using namespace tarnvale;

constexpr auto L2 = DistanceAlgorithm::L2Sqr;
constexpr auto Cos = DistanceAlgorithm::Cosine;

// Creates the directory and any missing parents; a nonzero result from create_dir_all is an error
// number, printed with its text before exiting with status 1.
void make_seed_dir(const std::string& path) {
  if (int err = create_dir_all(path)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(err));
    std::exit(1);
  }
}

// A table of `rows` rows: random values with some exact duplicates and, when
// asked, NaN and infinities; each row's metadata names it.
void table_seed(const std::string& path, uint64_t dim, DistanceAlgorithm dist, uint64_t rows,
                bool odd_values, bool batch) {
  // The seed is derived from the shape, so each file is the same on every run with the same
  // standard library: dim 4 and 20 rows give seed 4020.
  std::mt19937_64 rng(dim * 1000 + rows);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  MetadataIndex table = MetadataIndex::create(dim, dist);
  std::vector<std::vector<float>> vecs;
  std::vector<MetadataMap> metas;
  for (uint64_t i = 0; i < rows; ++i) {
    std::vector<float> v(dim);
    for (auto& x : v) x = value(rng);
    // Rows 3, 10, 17, ... repeat the previous row's values exactly; the NaN and infinity steps
    // that follow may still change the copy.
    if (i % 7 == 3 && !vecs.empty()) v = vecs.back();  // an exact duplicate
    // With odd_values, rows 1, 6, 11, ... get NaN in their first component and rows 2, 7, 12, ...
    // get negative infinity in their last; with dim 1 both land in the same component.
    if (odd_values && i % 5 == 1) v[0] = std::numeric_limits<float>::quiet_NaN();
    if (odd_values && i % 5 == 2) v[dim - 1] = -std::numeric_limits<float>::infinity();
    MetadataMap m{{"id", std::to_string(i)}};
    // Every third row (0, 3, 6, ...) gains a second key whose key and value hold multibyte UTF-8.
    if (i % 3 == 0) m["n\xC3\xA4me"] = "row \xE2\x9C\x93 " + std::to_string(i * i);
    vecs.push_back(std::move(v));
    metas.push_back(std::move(m));
  }
  // Both insertion paths make seed files: batch_add over one copied matrix, or one add per row in
  // order.
  if (batch) {
    table.batch_add(RowMatrix::copy_of(vecs), metas);
  } else {
    for (uint64_t i = 0; i < rows; ++i) table.add(vecs[i], metas[i]);
  }
  table.save(path);
}

// Names that take each of the three key forms, with control characters and
// characters beyond ASCII among them.
std::string table_name(size_t i) {
  // The name form cycles with i: i = 8 gives case 2, `logs\old"8`, which holds a backslash and a
  // double quote.
  switch (i % 6) {
    case 0: return "docs_" + std::to_string(i);
    case 1: return "news " + std::to_string(i);
    case 2: return "logs\\old\"" + std::to_string(i);
    case 3: return "it's \"" + std::to_string(i) + "\" \xE6\x97\xA5";
    case 4: return std::string("ctl\x01\t\n\x7F", 7) + std::to_string(i);
    default: return "a.b-" + std::to_string(i);
  }
}

void brief_seed(const std::string& path, size_t tables) {
  VecDBBrief brief;
  for (size_t i = 0; i < tables; ++i) {
    // Tables 0, 11, 22, ... take kMaxBriefInteger as their dim; the rest take i + 1, with len i *
    // 37 and the distance alternating, so i = 3 gives dim 4, len 111, Cosine.
    uint64_t dim = i % 11 == 0 ? kMaxBriefInteger : i + 1;
    brief.tables[table_name(i)] = VecTableBrief{dim, i * 37, i % 2 == 0 ? L2 : Cos};
  }
  brief.save(path);
}

// Writes raw text, bypassing the brief writer; a failed open, a short write or a failing fclose
// (which reports errors of buffered writes) exits with status 1.
void text_seed(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
      std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong argument count exits with status 2, apart from the failures of writing seeds, which exit
  // with 1.
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TABLE_DIR BRIEF_DIR\n", argv[0]);
    return 2;
  }
  const std::string tables = argv[1], briefs = argv[2];
  make_seed_dir(tables);
  make_seed_dir(briefs);

  // Tables run from no rows to 600; only the two batch seeds go through batch_add, and only the
  // odd_values seeds carry NaN and infinities.
  table_seed(tables + "/empty_dim1.db", 1, L2, 0, false, false);
  table_seed(tables + "/one_row.db", 3, Cos, 1, false, false);
  table_seed(tables + "/small_l2.db", 4, L2, 20, false, false);
  table_seed(tables + "/small_cosine_odd_values.db", 4, Cos, 40, true, false);
  table_seed(tables + "/batch_l2.db", 8, L2, 300, false, true);
  table_seed(tables + "/batch_cosine.db", 2, Cos, 600, true, true);

  brief_seed(briefs + "/empty.toml", 0);
  brief_seed(briefs + "/one.toml", 1);
  brief_seed(briefs + "/forms.toml", 12);
  brief_seed(briefs + "/large.toml", 14000);  // about 1 MB
  // The other forms the reader accepts, which the writer never produces.
  text_seed(briefs + "/inline_forms.toml",
            "title = \"x\"\n[tables]\ndocs = { dim = 0x10, len = 1_000, dist = 'Cosine' }\n"
            "arr = [768, 120, \"L2Sqr\", 9]\n"
            "unit = { dim = 3, len = 0, dist = { L2Sqr = [] } }\n"
            "[tables.sub]\ndim = +4\nlen = 0\ndist = { Cosine = {} }\n");
  text_seed(briefs + "/dotted.toml",
            "tables.a.dim = 1\ntables.a.len = 2\ntables.a.dist = \"L2Sqr\"\n");
  return 0;
}
