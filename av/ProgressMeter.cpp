/*
 * Turns a fraction done into a whole percent and redraws the terminal line only when that percent
 * passes the highest shown.
 */
#include "av/ProgressMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/log/Console.h"

namespace vantrel {

namespace {

int wholePercent(double fraction) {
  if (!(fraction > 0)) return 0;  // NaN too
  // Rounds down, so 0.999 still reads 99%.
  return static_cast<int>(std::floor(std::min(fraction, 1.0) * 100.0));
}

}  // namespace

std::string progressText(const std::string& label, double fraction) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%3d%%", wholePercent(fraction));
  return label + ": " + buf;
}

ProgressMeter::ProgressMeter(std::string label) : label_(std::move(label)) {}

void ProgressMeter::start() {
  if (!platform::log::ProgressLine::enabled()) return;
  platform::log::ProgressLine::show(label_);
}

void ProgressMeter::update(double fraction) {
  if (!platform::log::ProgressLine::enabled()) return;
  const int percent = wholePercent(fraction);
  // Compare, store and draw share one lock, so a slower thread cannot draw a lower percent over a
  // higher one.
  std::lock_guard lock(mutex_);
  if (percent <= shown_) return;
  shown_ = percent;
  platform::log::ProgressLine::show(progressText(label_, fraction));
}

}  // namespace vantrel
