#pragma once
// A loaded compiled model bundle (".mlmodelc"), run on the CPU.
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ml/Feature.h"

namespace platform::ml {

// Compute units are kept as a value: this runtime always runs on the CPU, but callers log and
// choose by these names.
enum class ComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };
const char* computeUnitsName(ComputeUnits u);  // "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"

struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;
  int threadCount = 0;                      // 0: the shared pool's size
  std::optional<std::string> functionName;  // multifunction programs: which function to run
  bool allowLowPrecisionAccumulationOnGPU = false;
};

struct FeatureDescription {
  std::string name;
  std::string type = "MultiArray";  // "MultiArray", "Double", "Int64", "String"
  DataType dataType = DataType::float32;
  std::vector<int64_t> shape;  // -1 for a flexible dimension
  bool isOptional = false;
  // Flexible dimensions: ranges per dimension ({lower, upper}, upper -1 for unbounded) or
  // enumerated shapes, as metadata.json gives them.
  std::vector<std::pair<int64_t, int64_t>> shapeRange;
  std::vector<std::vector<int64_t>> enumeratedShapes;
};

struct ModelDescription {
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
  std::vector<FeatureDescription> states;                     // values a stateful model keeps between predictions
  std::map<std::string, std::string> creatorDefinedMetadata;  // "userDefinedMetadata"
  std::string author, license, shortDescription, version;
  std::map<std::string, int64_t> operationCounts;  // from "mlProgramOperationTypeHistogram"
  const FeatureDescription* input(const std::string& name) const;
  const FeatureDescription* output(const std::string& name) const;
};

struct PredictionOptions {
  // Caller arrays that receive the named outputs; shapes and types must match the outputs.
  std::map<std::string, MultiArray> outputBackings;
};

// Load or prediction failure; the text names the bundle and, where one is at fault, the operation.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The states of one stateful model, kept between the predictions given this object. Every state
// is zero when made. One prediction at a time uses a state object; others wait.
class ModelState {
 public:
  virtual ~ModelState() = default;
  virtual std::vector<std::string> names() const = 0;
  // A copy of the named state, or a replacement for it (same shape). Throw ModelError.
  virtual MultiArray read(const std::string& name) const = 0;
  virtual void write(const std::string& name, const MultiArray& value) = 0;
};

class Model {
 public:
  // Parses, checks and plans the bundle. Throws ModelError.
  static std::shared_ptr<Model> load(const std::string& bundleFolder, const ModelConfiguration& configuration = {});
  // The function names of a bundle's program without loading it for prediction.
  static std::vector<std::string> functionNames(const std::string& bundleFolder);

  virtual ~Model() = default;
  virtual const ModelDescription& description() const = 0;
  virtual std::vector<std::string> functionNames() const = 0;
  virtual const std::string& bundlePath() const = 0;
  virtual const ModelConfiguration& configuration() const = 0;
  // Safe to call from several threads at once. A stateful model needs the overload with a state.
  virtual DictionaryFeatureProvider predict(const FeatureProvider& inputs, const PredictionOptions& options = {}) = 0;
  // A fresh state object for a model with states; throws ModelError for one without.
  virtual std::shared_ptr<ModelState> makeState() const;
  // Reads and updates `state`, which must come from this model's makeState().
  virtual DictionaryFeatureProvider predict(const FeatureProvider& inputs, ModelState& state,
                                            const PredictionOptions& options = {});
};

}  // namespace platform::ml
