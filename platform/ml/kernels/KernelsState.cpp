// Model states: values the caller's state object lends to a prediction. Reading copies the state;
// an update writes a value of the state's own shape into it.
#include <cstring>

#include "platform/ml/graph/Kernels.h"

namespace platform::ml {
namespace {

// The state an argument names, found when the kernel is built.
int stateId(const KernelInfo& c, const char* arg) {
  const std::vector<int>* ids = c.node.argument(arg);
  if (!ids || ids->size() != 1) c.fail(std::string("missing argument '") + arg + "'");
  int id = ids->front();
  const auto& states = c.session.plan().graph().states;
  if (std::find(states.begin(), states.end(), id) == states.end())
    c.fail(std::string("argument '") + arg + "' is not a state of the function");
  return id;
}

void copyInto(OpContext& c, const Tensor& from, Tensor& to) {
  if (from.shape() != to.shape())
    c.fail("value of shape " + shapeString(from.shape()) + " for a state of shape " + shapeString(to.shape()));
  if (from.isFloat() == to.isFloat())
    std::memcpy(to.i(), from.i(), static_cast<size_t>(from.count()) * 4);
  else
    for (int64_t k = 0; k < from.count(); ++k) to.set(k, from.at(k));
}

class ReadState final : public OpKernel {
 public:
  explicit ReadState(const KernelInfo& info) : state_(stateId(info, "input")) {}
  void run(OpContext& c) const override;

 private:
  int state_;
};

void ReadState::run(OpContext& c) const {
  const Tensor& s = c.value(state_);
  Tensor& y = c.output(0, s.shape());
  if (y.isFloat() == s.isFloat())
    std::memcpy(y.i(), s.i(), static_cast<size_t>(s.count()) * 4);
  else
    for (int64_t k = 0; k < s.count(); ++k) y.set(k, s.at(k));
}

// coreml_update_state(state, value) -> a copy of value.
class CoremlUpdateState final : public OpKernel {
 public:
  explicit CoremlUpdateState(const KernelInfo& info) : state_(stateId(info, "state")), value_(info.arg("value")) {}
  void run(OpContext& c) const override;

 private:
  int state_;
  Arg value_;
};

void CoremlUpdateState::run(OpContext& c) const {
  Tensor& s = c.session.mutableValue(state_);
  const Tensor& v = c.in(value_);
  copyInto(c, v, s);
  if (c.outCount() > 0) {
    Tensor& y = c.output(0, v.shape());
    copyInto(c, v, y);
  }
}

}  // namespace

void registerStateKernels() {
  registerKernel<ReadState>("read_state");
  registerKernel<CoremlUpdateState>("coreml_update_state");
}

}  // namespace platform::ml
