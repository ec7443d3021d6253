#pragma once
// The runner's progress line: done / failed / remaining, rate and time left.
#include <cstddef>
#include <string>
#include <vector>

namespace vantrel::batch {

struct ProgressCounts {
  size_t done = 0;  // complete results, including those found from an earlier run
  size_t failed = 0;
  size_t remaining = 0;     // neither done nor failed yet (running ones included)
  size_t finishedHere = 0;  // done or failed by this run, which is what the rate is taken from
  double elapsedSeconds = 0;
  // What the time left is learnt from: the wall time of the inputs this run finished (successes
  // apart, since a failure is often quick), how long each running input has run, and the slots.
  size_t succeededHere = 0;
  double succeededSeconds = 0;
  double failedSeconds = 0;
  std::vector<double> runningSeconds;
  int jobs = 1;
};

// Seconds until the remaining inputs are through, if each takes as long as the finished ones did
// on average; nothing before one has finished.
double secondsLeft(const ProgressCounts& counts);

// "12 done, 1 failed, 19 left | 3.2 files/min | about 6 min left"; the rate and the estimate
// appear once this run has finished something.
std::string progressText(const ProgressCounts& counts);

}  // namespace vantrel::batch
