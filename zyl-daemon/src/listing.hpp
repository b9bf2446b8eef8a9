// What a listing reply carries when its rows would not all fit in one frame.
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

namespace zyl::daemon::broker {

// Every row while their weights add up to at most `budget`; else the rows in
// the order `before` prefers (it ranks no two rows alike), as many from the
// front as fit. A row's weight is at least what it adds to the reply; each
// row is weighed once.
template <class Row, class Weigh, class Before>
std::vector<Row> rows_within(std::vector<Row> rows, std::size_t budget, Weigh weigh, Before before) {
  std::vector<std::size_t> weights;
  weights.reserve(rows.size());
  std::size_t total = 0;
  for (const Row& r : rows) total += weights.emplace_back(weigh(r));
  if (total <= budget) return rows;
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return before(rows[a], rows[b]); });
  std::vector<Row> kept;
  std::size_t used = 0;
  for (std::size_t i : order) {
    if (weights[i] > budget - used) break;
    used += weights[i];
    kept.push_back(std::move(rows[i]));
  }
  return kept;
}

}  // namespace zyl::daemon::broker
