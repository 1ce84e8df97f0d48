// Room for more elements without giving up amortised growth.
#ifndef TARNVALE_COMMON_GROW_H_
#define TARNVALE_COMMON_GROW_H_

#include <algorithm>
#include <cstddef>

namespace tarnvale {

// Makes room for `extra` more elements of `v`. A plain reserve(size + extra)
// before every small append reallocates each time (quadratic copying over
// many appends); this grows at least geometrically instead.
template <typename Vector>
void reserve_more(Vector& v, size_t extra) {
  const size_t need = v.size() + extra;
  if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
}

}  // namespace tarnvale

#endif  // TARNVALE_COMMON_GROW_H_
