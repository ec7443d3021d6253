#pragma once
// The loaded Sortformer main model with the reusable input arrays that carry each chunk, the
// speaker cache and the FIFO into it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/diarizer/sortformer/SortformerTypes.h"
#include "engine/models/DownloadTypes.h"
#include "engine/shared/ml/ANEMemoryUtils.h"
#include "platform/ml/Feature.h"
#include "platform/ml/Model.h"

namespace corva {

struct SortformerModels {
  // The geometry a model file was exported with.
  struct EmbeddedConfig {
    int chunkLen = 0;
    int chunkLeftContext = 0;
    int chunkRightContext = 0;
    int fifoLen = 0;
    int spkcacheLen = 0;
    bool operator==(const EmbeddedConfig&) const = default;
  };

  struct MainModelOutput {
    std::vector<float> predictions;      // numSpeakers per frame: cache rows, FIFO rows, chunk frames
    std::vector<float> chunkEmbeddings;  // preEncoderDims per chunk model frame
    int chunkLength = 0;                 // model frames the chunk produced
  };

  std::shared_ptr<platform::ml::Model> mainModel;
  double compilationDuration = 0;  // seconds
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
  platform::ml::MultiArray chunkArray;           // float32 [1, chunkMelFrames, melFeatures]
  platform::ml::MultiArray chunkLengthArray;     // int32 [1]
  platform::ml::MultiArray fifoArray;            // float32 [1, fifoLen, preEncoderDims]
  platform::ml::MultiArray fifoLengthArray;      // int32 [1]
  platform::ml::MultiArray spkcacheArray;        // float32 [1, spkcacheLen, preEncoderDims]
  platform::ml::MultiArray spkcacheLengthArray;  // int32 [1]

  // Builds the bundle around a loaded model; array creation errors pass unchanged.
  SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::ml::Model> main,
                   double compilationDuration);

  // Fetches (when missing) and loads the configuration's model through the model store. With
  // no cache directory the default models directory is used; with no compute units,
  // recommendedComputeUnits(config).
  static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                              const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                              std::optional<platform::ml::ComputeUnits> computeUnits = std::nullopt,
                                              const ProgressHandler& progressHandler = {});

  // True when loadFromHuggingFace would find the configuration's model in the cache without a
  // request. Looks only at the local folder.
  static bool isCached(const SortformerConfig& config,
                       const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt);

  static platform::ml::ComputeUnits recommendedComputeUnits(const SortformerConfig& config);
  // The same decision for a given physical memory size in bytes.
  static platform::ml::ComputeUnits recommendedComputeUnits(const SortformerConfig& config,
                                                            uint64_t physicalMemoryBytes);

  // The geometry from the model's creator-defined metadata, when all five keys parse.
  std::optional<EmbeddedConfig> embeddedConfig() const;
  static std::optional<EmbeddedConfig> embeddedConfig(const platform::ml::ModelDescription& description);

  // Fills the input arrays, runs one prediction and reads the outputs. Not for two chunks at
  // once on one bundle: the arrays are shared.
  MainModelOutput runMainModel(std::span<const float> chunk, int chunkLength, std::span<const float> spkcache,
                               int spkcacheLength, std::span<const float> fifo, int fifoLength,
                               const SortformerConfig& config) const;

 private:
  std::shared_ptr<platform::ml::DictionaryFeatureProvider> inputs_;
};

}  // namespace corva
