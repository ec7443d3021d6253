/*
 * Turns one snapshot of counts and times into a line of text. progressText writes the counts, adds
 * a rate, then takes an estimate from secondsLeft and has duration put it in a readable unit.
 * Everything comes from the ProgressCounts passed in, and nothing is kept between calls.
 */
#include "tools/batch/Progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vantrel::batch {

namespace {

// Seconds and minutes round up, so a positive time never shows as 0: 89.5 gives "90 s", 90 gives
// "2 min" and 5400 gives "1.5 h".
std::string duration(double seconds) {
  char text[48];
  if (seconds < 90) {
    std::snprintf(text, sizeof text, "%.0f s", std::ceil(seconds));
  } else if (seconds < 5400) {
    std::snprintf(text, sizeof text, "%.0f min", std::ceil(seconds / 60));
  } else {
    std::snprintf(text, sizeof text, "%.1f h", seconds / 3600);
  }
  return text;
}

}  // namespace

double secondsLeft(const ProgressCounts& c) {
  if (c.remaining == 0) return 0;
  const size_t failedHere = c.finishedHere - std::min(c.finishedHere, c.succeededHere);
  double each = 0;
  if (c.succeededHere > 0) {
    each = c.succeededSeconds / static_cast<double>(c.succeededHere);
  } else if (failedHere > 0) {
    each = c.failedSeconds / static_cast<double>(failedHere);
  } else {
    // Negative means no estimate yet, which progressText leaves out; 0 means nothing remains.
    return -1;
  }
  // Each slot is free once its running input has had its average time; the queued inputs then take
  // the slots in turn. Every slot frees within one average time, so the turns go round in order.
  const size_t slots = static_cast<size_t>(std::max(1, c.jobs));
  std::vector<double> freeAt(slots, 0.0);
  const size_t running = std::min(c.runningSeconds.size(), slots);
  double last = 0;
  for (size_t i = 0; i < running; ++i) {
    // An input that has already outrun the average counts as ending now.
    freeAt[i] = std::max(0.0, each - c.runningSeconds[i]);
    last = std::max(last, freeAt[i]);
  }
  std::sort(freeAt.begin(), freeAt.end());
  const size_t queued = c.remaining - std::min(c.remaining, c.runningSeconds.size());
  for (size_t i = 0; i < slots; ++i) {
    // Sorting gave the extra turns to the slots free earliest. With 5 queued, slots free at 4 and
    // 10 and an average of 10, they get 3 and 2 turns, ending at 34 and 30, so the result is 34.
    const size_t turns = queued / slots + (i < queued % slots ? 1 : 0);
    if (turns > 0) last = std::max(last, freeAt[i] + each * static_cast<double>(turns));
  }
  return last;
}

std::string progressText(const ProgressCounts& c) {
  std::string s = std::to_string(c.done) + " done, " + std::to_string(c.failed) + " failed, " +
                  std::to_string(c.remaining) + " left";
  if (c.finishedHere == 0 || c.elapsedSeconds <= 0) return s;
  const double perMinute = static_cast<double>(c.finishedHere) * 60 / c.elapsedSeconds;
  char rate[48];
  std::snprintf(rate, sizeof rate, perMinute < 10 ? "%.1f" : "%.0f", perMinute);
  s += std::string(" | ") + rate + " files/min";
  const double left = secondsLeft(c);
  if (c.remaining > 0 && left >= 0) s += " | about " + duration(left) + " left";
  return s;
}

}  // namespace vantrel::batch
