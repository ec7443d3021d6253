#pragma once
// Long scripts of oracle tone words: ordinary pauses between words, long silences, and stretches of
// words back to back so that window seams must fall inside words there.
#include <random>
#include <string>
#include <vector>

#include "tests/generators/oracle-asr/OracleAsr.h"

namespace corva::oraclescript {

inline std::vector<vantrel::oracle::ScriptedWord> longScript(double seconds, unsigned seed,
                                                             std::vector<std::pair<double, double>> backToBack = {}) {
  std::vector<vantrel::oracle::ScriptedWord> script;
  const auto& words = vantrel::oracle::oracleAsrWords();
  std::mt19937 rng(seed);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  std::string previous;
  double t = 0.4;
  int count = 0;
  while (t + 1.0 < seconds) {
    std::string word;
    do {
      word = words[std::uniform_int_distribution<size_t>(0, words.size() - 1)(rng)].text;
    } while (word == previous);
    script.push_back({word, t});
    previous = word;
    ++count;
    bool dense = false;
    for (auto [from, to] : backToBack) dense = dense || (t >= from && t < to);
    if (dense) {
      t += vantrel::oracle::kOracleWordSeconds;
    } else if (count % 30 == 0) {
      t += vantrel::oracle::kOracleWordSeconds + uniform(4.0, 12.0);
    } else {
      t += vantrel::oracle::kOracleWordSeconds + uniform(0.25, 0.6);
    }
  }
  return script;
}

}  // namespace corva::oraclescript
