// How far apart two names are, and which of a few known names a mistyped one most likely meant:
// what the error messages use for their "did you mean" suggestions. Free of Python, so that it
// is tested on its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

namespace detail {

// A change of letter case costs half of any other edit: 'Rate' is nearer to 'rate' than 'date'.
constexpr std::size_t kEditCost = 2;
constexpr std::size_t kCaseCost = 1;

inline char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::size_t substitution_cost(char a, char b) noexcept {
  if (a == b) return 0;
  return ascii_lower(a) == ascii_lower(b) ? kCaseCost : kEditCost;
}

}  // namespace detail

// The cost of the cheapest way to turn `a` into `b` by inserting, deleting or replacing single
// characters, or swapping two adjacent ones (each kEditCost; a change of case alone kCaseCost).
// Names are compared as UTF-8 bytes, which is all that identifiers typed by hand need.
inline std::size_t name_distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size(), m = b.size();
  // Three rows of the table: the one before the previous (for swaps), the previous, the current.
  std::vector<std::size_t> before(m + 1), prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j * detail::kEditCost;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i * detail::kEditCost;
    for (std::size_t j = 1; j <= m; ++j) {
      std::size_t best = std::min(prev[j] + detail::kEditCost, cur[j - 1] + detail::kEditCost);
      best = std::min(best, prev[j - 1] + detail::substitution_cost(a[i - 1], b[j - 1]));
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1] && a[i - 1] != a[i - 2]) {
        best = std::min(best, before[j - 2] + detail::kEditCost);
      }
      cur[j] = best;
    }
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return prev[m];
}

// Whether a distance is small enough for `b` to be offered in place of `a`: about one edit in
// three characters of the two names together, so that short names only match near-copies.
inline bool close_enough(std::string_view a, std::string_view b, std::size_t distance) noexcept {
  return distance <= (a.size() + b.size() + 3) * detail::kEditCost / 6;
}

// The index of the candidate nearest to `wanted` that is close enough and not `wanted` itself,
// the first of equally near ones; -1 when none is.
inline std::ptrdiff_t nearest_name(std::string_view wanted, const std::vector<std::string>& candidates) {
  std::ptrdiff_t found = -1;
  std::size_t found_distance = 0;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const std::string& c = candidates[k];
    if (c == wanted) continue;
    const std::size_t d = name_distance(wanted, c);
    if (!close_enough(wanted, c, d)) continue;
    if (found < 0 || d < found_distance) {
      found = static_cast<std::ptrdiff_t>(k);
      found_distance = d;
    }
  }
  return found;
}

}  // namespace corvane
