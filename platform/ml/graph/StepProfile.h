#pragma once
// Wall time of each step of the graphs run on one thread, for finding where a model's time goes.
// Off unless a StepProfileScope installs a profile on the calling thread; then every operation's
// time is added to it, a step holding nested blocks (cond, while_loop) counting only its own time.
//
//   StepProfile profile;
//   { StepProfileScope scope(&profile); model->predict(inputs); }
//   profile.print(stderr, 1, 12);
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::ml {

struct Node;
class GraphSession;

class StepProfile {
 public:
  // One operation of a plan, over every run it was profiled in.
  struct Step {
    std::string op, name, shapes;  // shapes: each argument's and output's, as first run
    int64_t count = 0;
    double seconds = 0;
  };
  // One operation type.
  struct Kind {
    std::string op;
    int64_t count = 0;
    double seconds = 0;
  };

  // Steps by their total time, longest first.
  std::vector<Step> steps() const;
  // Operation types by their total time, longest first.
  std::vector<Kind> kinds() const;
  // Steps of one type and the same shapes taken together (`name` is the first one's), longest
  // first: a model's repeated layers show as one line each.
  std::vector<Step> shapes() const;
  double totalSeconds() const;
  // Tables of the kinds (count and milliseconds per run of `runs`, share), then the `slowest`
  // types and shapes and the `slowest` steps.
  void print(std::FILE* out, int64_t runs, size_t slowest) const;
  void clear() { steps_.clear(); }

  // Used by the executor around each operation.
  void enter() { nested_.push_back(0); }
  void leave(const Node& node, const GraphSession& session, double seconds);
  void abandon() { nested_.pop_back(); }

 private:
  std::unordered_map<const Node*, Step> steps_;
  std::vector<double> nested_;  // per open step: the time of the steps inside it so far
};

// Installs a profile for the graph runs of the calling thread while it lives (null: none).
class StepProfileScope {
 public:
  explicit StepProfileScope(StepProfile* profile);
  ~StepProfileScope();
  StepProfileScope(const StepProfileScope&) = delete;
  StepProfileScope& operator=(const StepProfileScope&) = delete;

 private:
  StepProfile* saved_;
};
StepProfile* activeStepProfile();

// Times one step into the active profile when there is one; does nothing otherwise.
class StepTimer {
 public:
  explicit StepTimer(StepProfile* profile) : profile_(profile) {
    if (profile_) {
      profile_->enter();
      start_ = std::chrono::steady_clock::now();
    }
  }
  ~StepTimer() {
    if (profile_) profile_->abandon();  // the step threw
  }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;
  void done(const Node& node, const GraphSession& session) {
    if (!profile_) return;
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start_;
    profile_->leave(node, session, d.count());
    profile_ = nullptr;
  }

 private:
  StepProfile* profile_;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace platform::ml
