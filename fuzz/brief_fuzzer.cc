// libFuzzer harness over the brief reader: any text either reads or is
// refused with a DbError, and a brief that reads is written back as a text
// that reads as the same brief and is written again byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "database/brief.h"
#include "database/db_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The reader's own caller refuses other bytes before parsing.
  if (!tarnvale::is_valid_utf8(text)) return 0;
  tarnvale::VecDBBrief brief;
  try {
    brief = tarnvale::VecDBBrief::parse(text);
  } catch (const tarnvale::DbError&) {
    return 0;
  }
  const std::string written = brief.to_toml();
  try {
    tarnvale::VecDBBrief back = tarnvale::VecDBBrief::parse(written);
    if (!(back == brief) || back.to_toml() != written) std::abort();
  } catch (const tarnvale::DbError&) {
    std::abort();  // the writer's own text must read
  }
  return 0;
}
