/*
 * Prepares everything a prediction needs: it picks the model file and compute units for a
 * configuration, fetches and loads the model, and wraps it with input arrays sized from that same
 * configuration. The configuration's variant decides the file name, so a configuration without one
 * is neither cached nor loadable. The arrays are allocated once in the constructor and bound to
 * the provider by name, after which a prediction changes their contents, not the bindings. The
 * geometry stored in a model's metadata can be read separately to compare with the configuration.
 */
#include "engine/diarizer/sortformer/SortformerModels.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "engine/models/ModelHub.h"
#include "engine/models/ModelNames.h"
#include "engine/shared/AppLogger.h"

namespace corva {

using platform::ml::ComputeUnits;
using platform::ml::DataType;
using platform::ml::MultiArray;

// The array sizes come from the configuration, not from the model, so both must describe the same
// geometry. The optimizer is created in the initializer list because the body already allocates
// through it.
SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::ml::Model> main,
                                   double compilation)
    : mainModel(std::move(main)),
      compilationDuration(compilation),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
  const int64_t dims = config.preEncoderDims();
  chunkArray =
      memoryOptimizer->createAlignedArray({1, config.chunkMelFrames(), config.melFeatures()}, DataType::float32);
  fifoArray = memoryOptimizer->createAlignedArray({1, config.fifoLen, dims}, DataType::float32);
  spkcacheArray = memoryOptimizer->createAlignedArray({1, config.spkcacheLen, dims}, DataType::float32);
  chunkLengthArray = memoryOptimizer->createAlignedArray({1}, DataType::int32);
  fifoLengthArray = memoryOptimizer->createAlignedArray({1}, DataType::int32);
  spkcacheLengthArray = memoryOptimizer->createAlignedArray({1}, DataType::int32);
  // Arrays are shared by copy, so one provider serves every chunk.
  inputs_ = std::make_shared<platform::ml::DictionaryFeatureProvider>();
  inputs_->set("chunk", chunkArray);
  inputs_->set("chunk_lengths", chunkLengthArray);
  inputs_->set("spkcache", spkcacheArray);
  inputs_->set("spkcache_lengths", spkcacheLengthArray);
  inputs_->set("fifo", fifoArray);
  inputs_->set("fifo_lengths", fifoLengthArray);
}

ComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  // sysconf reports failure as -1. Memory then counts as 0 bytes, which the overload below treats
  // as a small device, so a large fp16 model goes to the CPU.
  const uint64_t bytes = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
  return recommendedComputeUnits(config, bytes);
}

ComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config, uint64_t physicalMemoryBytes) {
  using V = SortformerConfig::Variant;
  const auto variant = config.modelVariant();
  // A configuration with no known variant is not counted as large and therefore gets all compute
  // units.
  const bool large = variant && (*variant == V::highContextV2 || *variant == V::highContextV2_1);
  const double gib = static_cast<double>(physicalMemoryBytes) / 1073741824.0;
  // The limit is exclusive: 7.5 GiB selects the CPU, exactly 8 GiB does not. Precision matters
  // too, as other precisions of the same variants keep all units.
  if (large && config.precision == SortformerConfig::ModelPrecision::fp16 && gib < 8) {
    char memory[32];
    std::snprintf(memory, sizeof memory, "%.1f", gib);
    AppLogger("SortformerModels")
        .warning("Loading large fp16 " + std::string(ModelNames::Sortformer::name(*variant)) + " head on a " + memory +
                 "GB device with .cpuOnly to avoid the multi-minute ANE compile hang (issue #726). Use "
                 "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass computeUnits "
                 "explicitly to override.");
    return ComputeUnits::cpuOnly;
  }
  return ComputeUnits::all;
}

namespace {
// A decimal integer: optional sign, then digits only.
std::optional<int> parseDecimal(std::string_view text) {
  // from_chars accepts a leading minus but no plus, so the plus is removed by hand. The second
  // check rejects "+-5", which would otherwise parse as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int v = 0;
  const auto end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, v);
  // Parsing must use up the whole text: "48" passes, while "48x" stops early and is rejected.
  // Empty text and values that do not fit an int set ec.
  if (parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  return v;
}
}  // namespace

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig(
    const platform::ml::ModelDescription& description) {
  const auto& meta = description.creatorDefinedMetadata;
  // A missing key and an unparsable value give the same empty result.
  auto read = [&](const char* key) -> std::optional<int> {
    auto it = meta.find(key);
    if (it == meta.end()) return std::nullopt;
    return parseDecimal(it->second);
  };
  auto chunkLen = read("chunk_len");
  auto left = read("chunk_left_context");
  auto right = read("chunk_right_context");
  auto fifo = read("fifo_len");
  auto cache = read("spkcache_len");
  // All or nothing, so a caller never compares against a geometry partly filled with zeros.
  if (!chunkLen || !left || !right || !fifo || !cache) return std::nullopt;
  // The values are positional and must follow the field order of EmbeddedConfig.
  return EmbeddedConfig{*chunkLen, *left, *right, *fifo, *cache};
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
  if (!mainModel) return std::nullopt;
  return embeddedConfig(mainModel->description());
}

bool SortformerModels::isCached(const SortformerConfig& config,
                                const std::optional<std::filesystem::path>& cacheDirectory) {
  const auto variant = config.modelVariant();
  if (!variant) return false;
  const std::string fileName = ModelNames::Sortformer::fileName(*variant, config.precision);
  const std::filesystem::path directory = cacheDirectory ? *cacheDirectory : ModelHub::defaultModelsDirectory();
  // Directory and file name are derived exactly as in loadFromHuggingFace; if the two drift apart,
  // this answer no longer describes what a load would find.
  return ModelHub::isCached(Repo::sortformer, {fileName}, directory, fileName);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       std::optional<ComputeUnits> computeUnits,
                                                       const ProgressHandler& progressHandler) {
  AppLogger logger("SortformerModels");
  logger.info("Loading Sortformer models from HuggingFace...");
  // A steady clock keeps the measured time right if the system time is changed during a long
  // download.
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path directory = cacheDirectory ? *cacheDirectory : ModelHub::defaultModelsDirectory();
  const auto variant = config.modelVariant();
  // Rejected before any download starts, since without a variant there is no file name to ask for.
  if (!variant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
  const std::string fileName = ModelNames::Sortformer::fileName(*variant, config.precision);
  logger.info("Downloading Sortformer models from HuggingFace from bundle: " + fileName + "...");
  // An explicit choice wins, and it also skips the memory check and its warning.
  const ComputeUnits units = computeUnits ? *computeUnits : recommendedComputeUnits(config);

  DownloadConfig download;
  download.timeout = 1800;
  download.minStallBytes = 1048576;
  download.stallWindow = 120;
  download.maxConcurrentFiles = 4;
  auto models =
      ModelHub::loadModels(Repo::sortformer, {fileName}, directory, units, fileName, download, progressHandler);
  auto it = models.find(fileName);
  // An absent entry and a null model are both treated as a failed load, so the constructor below
  // receives a real model.
  if (it == models.end() || !it->second) {
    throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
  logger.info(std::string("Sortformer models loaded from HuggingFace in ") + elapsed + "s");
  // The duration stored with the bundle covers the whole loadModels call, including any download,
  // not compilation alone.
  return SortformerModels(config, it->second, seconds);
}

}  // namespace corva
