/*
 * Compares a word with each candidate in turn until an exact match ends the search; EditDistance
 * fills its table row by row and keeps three rows instead of the whole table.
 */
#include "frame/nearest_word.h"

#include <algorithm>

namespace pv {

namespace {

char Folded(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

int EditDistance(std::string_view a, std::string_view b) {
  const size_t n = b.size();
  // Three rows of the table: two back, the previous and the current.
  std::vector<int> before(n + 1), previous(n + 1), current(n + 1);
  for (size_t j = 0; j <= n; ++j) previous[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = static_cast<int>(i);
    for (size_t j = 1; j <= n; ++j) {
      int cost = Folded(a[i - 1]) == Folded(b[j - 1]) ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && Folded(a[i - 1]) == Folded(b[j - 2]) && Folded(a[i - 2]) == Folded(b[j - 1])) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // After both swaps previous is the row just filled and before the one above it; current gets
    // the oldest row, which the next pass overwrites.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[n];
}

std::string_view NearestWord(std::string_view word, const std::vector<std::string_view>& candidates) {
  std::string_view best;
  int best_distance = 3;
  for (std::string_view candidate : candidates) {
    int distance = EditDistance(word, candidate);
    if (distance == 0) return {};
    // Only distances 1 and 2 can pass: a five-letter word accepts 2 (4 < 5), a four-letter word
    // only 1.
    if (distance < best_distance && 2 * distance < static_cast<int>(word.size())) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace pv
