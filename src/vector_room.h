// Room in a vector made before the push_backs that fill it, so that they cannot fail: what lets
// the store and the registry make every allocation before they change anything.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace corvane {

// Room for `total` elements in `v`, grown at least by doubling so that adding a few at a time
// stays amortised constant; push_backs up to that size cannot throw. Throws std::bad_alloc, with
// `v` unchanged.
template <typename T>
void reserve_for(std::vector<T>& v, std::size_t total) {
  if (total > v.capacity()) v.reserve(std::max(total, 2 * v.capacity()));
}

}  // namespace corvane
