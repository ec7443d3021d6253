/*
 * Adds up each operation's own time per node and turns the table into sorted reports. The
 * executor's timer calls enter before a step and leave after it, and a stack of nested times lets
 * leave subtract what inner steps took. The active profile is a per-thread pointer, which a scope
 * object swaps in and restores. Steps, shapes, kinds and the total are all computed from the same
 * per-node table when asked for.
 */
#include "platform/ml/graph/StepProfile.h"

#include <algorithm>
#include <map>

#include "platform/ml/graph/Graph.h"
#include "platform/ml/weights/PackedMatrix.h"

namespace platform::ml {

namespace {

// One pointer per thread, so it needs no lock, and a profile installed on one thread is not seen
// by work on another.
thread_local StepProfile* tProfile = nullptr;

const char* formName(PackedMatrix::Form f) {
  switch (f) {
    case PackedMatrix::Form::f32: return "fp32";
    case PackedMatrix::Form::f16: return "fp16";
    case PackedMatrix::Form::i8: return "int8";
    case PackedMatrix::Form::u8: return "uint8";
    default: return "palette";
  }
}

std::string dims(const Shape& s) {
  if (s.empty()) return "scalar";
  std::string t;
  for (size_t k = 0; k < s.size(); ++k) t += (k ? "x" : "") + std::to_string(s[k]);
  return t;
}

// "x=1x242x512 weight=512x2048(fp16, in place) -> 1x242x2048", "perm=(0,2,1,3)"; scalar
// parameters are left out.
std::string describeShapes(const Node& node, const GraphSession& session) {
  // Reads output shapes from the session, so it must run after the step has computed them.
  const Graph& g = session.plan().graph();
  std::string text;
  for (const auto& [arg, ids] : node.inputs) {
    std::string shapes;
    for (int id : ids) {
      const Value& v = g.values[static_cast<size_t>(id)];
      std::string one;
      // Checked first because a packed weight holds no tensor to ask; its declared shape is used
      // instead.
      if (v.packed) {
        one = dims(v.shape) + "(" + formName(v.packed->form()) + (v.packed->inPlace() ? ", in place)" : ")");
      } else {
        const Tensor& t = session.value(id);
        // Skipped values leave shapes empty, and an argument with nothing left is omitted below.
        if (v.isConstant && t.count() <= 1) continue;
        if (v.isConstant && t.count() <= 8 && !t.isFloat() && t.type() != ElemType::string) {
          // A small integer parameter (a permutation, axes, padding): its values say more.
          one = "(";
          for (int64_t k = 0; k < t.count(); ++k) one += (k ? "," : "") + std::to_string(t.i()[k]);
          one += ")";
        } else {
          one = dims(t.shape());
        }
      }
      shapes += (shapes.empty() ? "" : ",") + one;
    }
    if (!shapes.empty()) text += (text.empty() ? "" : " ") + arg + "=" + shapes;
  }
  std::string outs;
  for (int id : node.outputs) outs += (outs.empty() ? "" : ",") + dims(session.value(id).shape());
  return text + " -> " + outs;
}

// Ties go by name, since the steps come from an unordered map and would otherwise change places
// between reports.
void longestFirst(std::vector<StepProfile::Step>& all) {
  std::sort(all.begin(), all.end(), [](const StepProfile::Step& a, const StepProfile::Step& b) {
    return a.seconds != b.seconds ? a.seconds > b.seconds : a.name < b.name;
  });
}

}  // namespace

// Remembers the profile that was active, so scopes can nest and an inner null scope pauses
// profiling until it ends. Scopes must end on the thread that made them, innermost first.
StepProfileScope::StepProfileScope(StepProfile* profile) : saved_(tProfile) { tProfile = profile; }
StepProfileScope::~StepProfileScope() { tProfile = saved_; }
StepProfile* activeStepProfile() { return tProfile; }

void StepProfile::leave(const Node& node, const GraphSession& session, double seconds) {
  // Needs the entry that enter pushed for this step. If a cond takes 10 ms and the steps inside it
  // 7 ms, inner is 7 ms and the cond is charged 3 ms, while its own parent is told the full 10 ms.
  double inner = nested_.back();
  nested_.pop_back();
  if (!nested_.empty()) nested_.back() += seconds;
  Step& s = steps_[&node];
  // Shapes are described on the first run only; later runs of a node with other shapes add to the
  // same entry.
  if (s.count == 0) {
    s.op = node.op;
    s.name = node.name;
    s.shapes = describeShapes(node, session);
  }
  ++s.count;
  // The clamp keeps rounding in the summed inner times from making a step's own time negative.
  s.seconds += std::max(0.0, seconds - inner);
}

std::vector<StepProfile::Step> StepProfile::steps() const {
  std::vector<Step> all;
  all.reserve(steps_.size());
  for (const auto& [node, s] : steps_) all.push_back(s);
  longestFirst(all);
  return all;
}

std::vector<StepProfile::Step> StepProfile::shapes() const {
  std::map<std::pair<std::string, std::string>, Step> bySignature;
  for (const auto& [node, s] : steps_) {
    // A fresh group has count 0 and takes the first name it meets; after that the alphabetically
    // smallest wins, so the result does not depend on the map's order.
    Step& g = bySignature[{s.op, s.shapes}];
    if (g.count == 0 || s.name < g.name) g.name = s.name;
    g.op = s.op;
    g.shapes = s.shapes;
    g.count += s.count;
    g.seconds += s.seconds;
  }
  std::vector<Step> all;
  for (auto& [key, g] : bySignature) all.push_back(std::move(g));
  longestFirst(all);
  return all;
}

std::vector<StepProfile::Kind> StepProfile::kinds() const {
  std::map<std::string, Kind> byOp;
  for (const auto& [node, s] : steps_) {
    Kind& k = byOp[s.op];
    k.op = s.op;
    k.count += s.count;
    k.seconds += s.seconds;
  }
  std::vector<Kind> all;
  for (auto& [op, k] : byOp) all.push_back(std::move(k));
  // The map yields kinds in name order, and the stable sort keeps that order between equal times.
  std::stable_sort(all.begin(), all.end(), [](const Kind& a, const Kind& b) { return a.seconds > b.seconds; });
  return all;
}

// Steps hold their own time without nested ones, so a plain sum counts nothing twice.
double StepProfile::totalSeconds() const {
  double t = 0;
  for (const auto& [node, s] : steps_) t += s.seconds;
  return t;
}

void StepProfile::print(std::FILE* out, int64_t runs, size_t slowest) const {
  // Milliseconds per run for one second of total time; zero or negative runs count as one. With 2
  // runs it is 500, so 0.004 s prints as 2 ms, and a count of 6 times 500 / 1e3 prints as 3 steps
  // per run.
  double perRun = 1e3 / static_cast<double>(std::max<int64_t>(1, runs));
  double total = totalSeconds();
  // A profile with no recorded time shows shares of 0 instead of dividing by zero.
  auto share = [&](double s) { return total > 0 ? 100.0 * s / total : 0.0; };
  std::fprintf(out, "profile of %lld runs, per run:\n", static_cast<long long>(runs));
  std::fprintf(out, "  %-32s %8s %10s %7s\n", "operation", "steps", "ms", "share");
  for (const Kind& k : kinds())
    std::fprintf(out, "  %-32s %8.1f %10.3f %6.1f%%\n", k.op.c_str(), static_cast<double>(k.count) * perRun / 1e3,
                 k.seconds * perRun, share(k.seconds));
  std::fprintf(out, "  %-32s %8s %10.3f\n", "all", "", total * perRun);
  auto groups = shapes();
  if (groups.size() > slowest) groups.resize(slowest);
  std::fprintf(out, "slowest types and shapes, per run: steps, ms, share; ms a step:\n");
  // The last number is the mean over single executions and does not depend on runs; count is at
  // least 1 for any recorded step.
  for (const Step& s : groups)
    std::fprintf(out, "  %6.1f %9.3f %6.2f%% %8.3f  %s %s\n", static_cast<double>(s.count) * perRun / 1e3,
                 s.seconds * perRun, share(s.seconds), s.seconds * 1e3 / static_cast<double>(s.count), s.op.c_str(),
                 s.shapes.c_str());
  auto all = steps();
  if (all.size() > slowest) all.resize(slowest);
  std::fprintf(out, "slowest steps, ms a run:\n");
  for (const Step& s : all)
    std::fprintf(out, "  %9.3f %6.2f%%  %s '%s' %s\n", s.seconds * perRun, share(s.seconds), s.op.c_str(),
                 s.name.c_str(), s.shapes.c_str());
}

}  // namespace platform::ml
