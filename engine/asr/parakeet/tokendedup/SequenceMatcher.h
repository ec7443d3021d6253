#pragma once
// Alignment of two token sequences: which elements of the left sequence correspond to which of the
// right one, when both readings of the same stretch of audio may differ in a few places.
#include <cstddef>
#include <vector>

namespace corva {

struct SequenceMatch {
  int leftStartIndex = 0;
  int rightStartIndex = 0;
  int length = 0;
  bool operator==(const SequenceMatch&) const = default;
};

namespace SequenceMatcher {

// The longest common subsequence of `left` and `right` under `matcher(leftElement, rightElement)`,
// as single-element matches in increasing order of both indices. Where the walk back from the end
// has a choice between equally long prefixes it steps back along the right sequence, which makes
// the alignment deterministic.
template <class A, class B, class Matcher>
std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<A>& left, const std::vector<B>& right,
                                                        Matcher&& matcher) {
  std::vector<SequenceMatch> matches;
  const size_t n = left.size();
  const size_t m = right.size();
  if (n == 0 || m == 0) return matches;
  // Row-major (n + 1) x (m + 1) table of prefix LCS lengths.
  const size_t width = m + 1;
  std::vector<int> table((n + 1) * width, 0);
  auto at = [&](size_t i, size_t j) -> int& { return table[i * width + j]; };
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      if (matcher(left[i - 1], right[j - 1])) {
        at(i, j) = at(i - 1, j - 1) + 1;
      } else {
        const int up = at(i - 1, j);
        const int leftward = at(i, j - 1);
        at(i, j) = up > leftward ? up : leftward;
      }
    }
  }
  size_t i = n;
  size_t j = m;
  while (i > 0 && j > 0) {
    if (matcher(left[i - 1], right[j - 1])) {
      matches.push_back({static_cast<int>(i - 1), static_cast<int>(j - 1), 1});
      --i;
      --j;
    } else if (at(i - 1, j) > at(i, j - 1)) {
      --i;
    } else {
      --j;
    }
  }
  std::vector<SequenceMatch> ordered(matches.rbegin(), matches.rend());
  return ordered;
}

}  // namespace SequenceMatcher
}  // namespace corva
