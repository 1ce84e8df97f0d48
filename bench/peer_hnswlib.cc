// hnswlib (Debian's libhnswlib-dev header) behind peer_bench's Engine.
//
// This file alone is compiled with -O3 -march=native and the compiler's
// default contraction of multiply-adds (CMakeLists.txt), as a native pip
// build of hnswlib is: hnswlib picks its distance kernels by the compiler's
// target macros, and the standard containers its search leans on (the
// priority queues) must be compiled the same way to be inlined into it.
// It includes none of tarnvale's headers, so no inline function of tarnvale
// is compiled here for this processor alone.
#include <hnswlib/hnswlib.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer_engine.h"

namespace tarnvale_bench {
namespace {

class HnswlibEngine : public Engine {
 public:
  HnswlibEngine(size_t dim, bool cosine) : cosine_(cosine), dim_(dim) {
    if (cosine) {
      space_ = std::make_unique<hnswlib::InnerProductSpace>(dim);
    } else {
      space_ = std::make_unique<hnswlib::L2Space>(dim);
    }
  }
  const char* name() const override { return "hnswlib"; }

  void build(const DataSet& d) override {
    index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), d.n(), 16, 200, 100);
    std::vector<float> v(dim_);
    for (size_t i = 0; i < d.n(); ++i) index_->addPoint(prepared(d.row(i), &v), i);
  }

  // As hnswlib's Python binding loads rows: the first alone (it becomes the
  // entry point), then the others on `threads` threads, each taking the
  // next row from a shared counter.
  void build_parallel(const DataSet& d, size_t threads) override {
    index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), d.n(), 16, 200, 100);
    if (d.n() == 0) return;
    std::vector<float> first(dim_);
    index_->addPoint(prepared(d.row(0), &first), 0);
    std::atomic<size_t> next{1};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        std::vector<float> v(dim_);
        for (size_t i = next++; i < d.n(); i = next++) index_->addPoint(prepared(d.row(i), &v), i);
      });
    }
    for (std::thread& t : pool) t.join();
  }

  void clear() override { index_.reset(); }

  void search(const float* q, size_t k, size_t ef, std::vector<uint64_t>* ids) override {
    index_->setEf(ef);
    auto top = index_->searchKnn(prepared(q, &scratch_), k);
    ids->clear();
    while (!top.empty()) {
      ids->push_back(top.top().second);
      top.pop();
    }
  }

  void save(const std::string& path) override { index_->saveIndex(path); }

  void load(const std::string& path) override {
    index_.reset();
    index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), path);
  }

 private:
  // The row as hnswlib takes it: normalised for cosine.
  const float* prepared(const float* x, std::vector<float>* out) const {
    if (!cosine_) return x;
    out->resize(dim_);
    float s = 0.0f;
    for (size_t j = 0; j < dim_; ++j) s += x[j] * x[j];
    const float inv = s > 0.0f ? 1.0f / std::sqrt(s) : 0.0f;
    for (size_t j = 0; j < dim_; ++j) (*out)[j] = x[j] * inv;
    return out->data();
  }

  bool cosine_;
  size_t dim_;
  std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
  std::vector<float> scratch_;
};

}  // namespace

std::unique_ptr<Engine> make_hnswlib_engine(size_t dim, bool cosine) {
  return std::make_unique<HnswlibEngine>(dim, cosine);
}

}  // namespace tarnvale_bench
