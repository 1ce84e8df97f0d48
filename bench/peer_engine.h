// The common face of the engines that peer_bench compares, and the data they
// are compared on.
#ifndef TARNVALE_BENCH_PEER_ENGINE_H_
#define TARNVALE_BENCH_PEER_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnvale_bench {

struct DataSet {
  std::string name;
  size_t dim = 0;
  std::vector<float> rows;
  std::vector<float> queries;
  size_t n() const { return rows.size() / dim; }
  size_t nq() const { return queries.size() / dim; }
  const float* row(size_t i) const { return rows.data() + i * dim; }
  const float* query(size_t i) const { return queries.data() + i * dim; }
};

// One engine behind the common steps.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  virtual void build(const DataSet& d) = 0;
  // A fresh index of every row in one parallel load, on `threads` threads:
  // what a user's bulk load does.
  virtual void build_parallel(const DataSet& d, size_t threads) = 0;
  // Drops the index.
  virtual void clear() = 0;
  // The ids of the k nearest rows found with breadth ef.
  virtual void search(const float* q, size_t k, size_t ef, std::vector<uint64_t>* ids) = 0;
  virtual void save(const std::string& path) = 0;
  virtual void load(const std::string& path) = 0;
};

// hnswlib over rows of `dim` floats: squared L2, or for `cosine` normalised
// rows and queries in its inner-product space (peer_hnswlib.cc).
std::unique_ptr<Engine> make_hnswlib_engine(size_t dim, bool cosine);

}  // namespace tarnvale_bench

#endif  // TARNVALE_BENCH_PEER_ENGINE_H_
