// Reads the gzip-compressed idx3 image files of Fashion-MNIST for the benchmarks.
#ifndef TARNVALE_BENCH_IDX_IMAGES_H_
#define TARNVALE_BENCH_IDX_IMAGES_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarnvale_bench {

// The images of `path` as rows of *dim floats in [0, 255], *count rows; a
// file that is not a whole idx3 image file ends the program.
inline std::vector<float> read_idx_images(const std::string& path, size_t* count, size_t* dim) {
  const std::string cmd = "gzip -dc '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    std::perror("gzip");
    std::exit(1);
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[1 << 16];
  for (size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    bytes.insert(bytes.end(), buf, buf + got);
  }
  pclose(p);
  auto be32 = [&](size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
           (uint32_t{bytes[at + 2]} << 8) | uint32_t{bytes[at + 3]};
  };
  if (bytes.size() < 16 || be32(0) != 0x803) {
    std::fprintf(stderr, "%s: not an idx3 image file\n", path.c_str());
    std::exit(1);
  }
  *count = be32(4);
  *dim = size_t{be32(8)} * be32(12);
  if (bytes.size() < 16 + *count * *dim) {
    std::fprintf(stderr, "%s: truncated\n", path.c_str());
    std::exit(1);
  }
  return std::vector<float>(bytes.begin() + 16, bytes.begin() + 16 + *count * *dim);
}

}  // namespace tarnvale_bench

#endif  // TARNVALE_BENCH_IDX_IMAGES_H_
