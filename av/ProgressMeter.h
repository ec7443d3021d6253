#pragma once
// One phase of the terminal's progress line, "<label>: NN%", whose percentage never goes back:
// parallel windows finish out of order, and a reader's times may step back at a stream's start.
// Does nothing when the progress line is off (standard error is no terminal).
#include <mutex>
#include <string>

namespace vantrel {

class ProgressMeter {
 public:
  explicit ProgressMeter(std::string label);
  // Shows the label alone, before anything is counted.
  void start();
  // Shows the fraction done (clamped to [0, 1]) once it has risen by a whole percent. Any thread.
  void update(double fraction);

 private:
  std::string label_;
  std::mutex mutex_;
  int shown_ = -1;
};

// "<label>: NN%" as the meter draws it.
std::string progressText(const std::string& label, double fraction);

}  // namespace vantrel
