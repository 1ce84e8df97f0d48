// The database brief: which tables a database holds, with each one's
// dimension, row count and distance. Kept in memory as a VecDBBrief and on
// disk as the TOML document "brief.toml".
#ifndef TARNVALE_DATABASE_BRIEF_H_
#define TARNVALE_DATABASE_BRIEF_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "distance/distance.h"

namespace tarnvale {

// The largest `dim` or `len` the brief can hold: 2^63 - 1, the largest TOML
// integer. The manager refuses a table or a row that would go past it.
inline constexpr uint64_t kMaxBriefInteger = 9223372036854775807ull;

// What the database records of one table. A plain value, copied freely.
struct VecTableBrief {
  uint64_t dim = 0;
  uint64_t len = 0;  // rows added through the manager since creation
  DistanceAlgorithm dist = DistanceAlgorithm::Cosine;

  bool operator==(const VecTableBrief&) const = default;
};

// The whole brief. Has no lock of its own: the manager shares it with the
// brief's saving thread behind one mutex (see SharedBrief in vec_db_manager.h).
struct VecDBBrief {
  // Table name -> entry; std::map iterates in ascending byte order of names.
  std::map<std::string, VecTableBrief> tables;

  bool operator==(const VecDBBrief&) const = default;

  // The exact text of brief.toml for this brief. Never fails: a dim or len
  // above kMaxBriefInteger (which the manager never lets in) is written as
  // kMaxBriefInteger, so that one bad entry cannot keep every other table
  // out of the file.
  std::string to_toml() const;

  // Writes to_toml() to `path` in one whole-file write: the file is created
  // with mode 0666 (less umask) or truncated. Throws DbError, with the
  // operating system's description on a file error.
  void save(const std::string& path) const;

  // The brief reader: parses the whole text of brief.toml. Throws one
  // DbError whose message gives line and column (from 1), the offending
  // line with a marker under the offending part, and the reason.
  static VecDBBrief parse(std::string_view text);

  // Reads the whole file at `path`, checks that it is UTF-8 and parses it.
  // Throws DbError (the OS's description, "file is not valid
  // UTF-8", or parse()'s message). Whether an absent file means an empty
  // brief is the caller's decision (stat first).
  static VecDBBrief read_file(const std::string& path);
};

// The brief's spelling of a distance: "L2Sqr" or "Cosine".
const char* brief_distance_name(DistanceAlgorithm d);

}  // namespace tarnvale

#endif  // TARNVALE_DATABASE_BRIEF_H_
