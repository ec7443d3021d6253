// Model states: values the caller's state object lends to a prediction. Reading copies the state;
// an update writes a value of the state's own shape into it.
#include <cstring>

#include "platform/ml/graph/Kernels.h"

namespace platform::ml {
namespace {

int stateId(OpContext& c, const char* arg) {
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

void k_read_state(OpContext& c) {
  const Tensor& s = c.value(stateId(c, "input"));
  Tensor& y = c.output(0, s.shape());
  if (y.isFloat() == s.isFloat())
    std::memcpy(y.i(), s.i(), static_cast<size_t>(s.count()) * 4);
  else
    for (int64_t k = 0; k < s.count(); ++k) y.set(k, s.at(k));
}

// coreml_update_state(state, value) -> a copy of value.
void k_coreml_update_state(OpContext& c) {
  Tensor& s = c.session.mutableValue(stateId(c, "state"));
  const Tensor& v = c.in("value");
  copyInto(c, v, s);
  if (c.outCount() > 0) {
    Tensor& y = c.output(0, v.shape());
    copyInto(c, v, y);
  }
}

}  // namespace

void registerStateKernels() {
  registerKernel("read_state", k_read_state);
  registerKernel("coreml_update_state", k_coreml_update_state);
}

}  // namespace platform::ml
