#pragma once
// A .tflite network loaded for float32 inference on the CPU. Loading reads the flat buffer,
// checks every tensor, operator and shape, folds the constant DEQUANTIZE of float16 and int8
// weights, fuses lone RELU activations and translates the network into the runtime's graph,
// which predicting runs.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/tflite/FlatBuffer.h"

namespace platform::ml::tflite {

struct TensorInfo {
  std::string name;
  std::vector<int64_t> shape;
  int64_t count() const;
};

class TfliteModel {
 public:
  // Throws TfliteError naming the file and, where one is at fault, the operator. A non-empty
  // `inputShape` runs a network with one rank-4 input on pictures of another height and width:
  // every operator's output then follows from the input (a fully convolutional network), a reshape
  // folds the changed number of positions into its second dimension, and an operator whose
  // weights or constants do not fit the new size fails the load.
  static std::unique_ptr<TfliteModel> loadFile(const std::string& path, const std::vector<int64_t>& inputShape = {});
  static std::unique_ptr<TfliteModel> loadBytes(std::vector<uint8_t> bytes, const std::string& label,
                                                const std::vector<int64_t>& inputShape = {});

  ~TfliteModel();
  TfliteModel(const TfliteModel&) = delete;
  TfliteModel& operator=(const TfliteModel&) = delete;

  const std::vector<TensorInfo>& inputs() const;
  const std::vector<TensorInfo>& outputs() const;
  // Operator names with their counts ("CONV_2D", custom operators by their own name).
  const std::map<std::string, int64_t>& operatorCounts() const;

  // Inputs packed row-major float32 in the order of inputs(), each exactly its TensorInfo's count;
  // outputs likewise. Thread-safe: each call runs on a session of its own over the shared plan.
  void predict(const std::vector<std::span<const float>>& inputs, const std::vector<std::span<float>>& outputs);

  // Activation buffers a caller keeps between predictions. Loads of one file at several input
  // sizes lay their buffers out alike, so one workspace, grown to the largest size it has run,
  // serves them all: a caller that runs many sizes holds one set instead of one per size. Not
  // thread-safe: one workspace per concurrent caller.
  class Workspace {
   public:
    Workspace();
    ~Workspace();
    Workspace(Workspace&&) noexcept;
    Workspace& operator=(Workspace&&) noexcept;
    // Bytes its buffers hold now.
    int64_t bytes() const;

   private:
    friend class TfliteModel;
    struct Buffers;
    std::unique_ptr<Buffers> buffers_;
  };
  // As predict() above, running in `workspace`'s buffers; allocates nothing once the workspace has
  // run this size or a larger one.
  void predict(const std::vector<std::span<const float>>& inputs, const std::vector<std::span<float>>& outputs,
               Workspace& workspace);

 private:
  struct Impl;
  explicit TfliteModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::ml::tflite
