#pragma once
// The Parakeet TDT model set: preprocessor, encoder (with its ladder of short fixed-length
// functions), prediction network, joint network and vocabulary, for one model version.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/parakeet/ASRConstants.h"
#include "engine/asr/parakeet/tdt/window/WindowModels.h"
#include "engine/models/DownloadTypes.h"
#include "engine/models/ModelNames.h"
#include "platform/ml/Model.h"

namespace corva {

enum class AsrModelVersion { v2, v3, marlin, zenith, tessel2, tessel25, juniper3, juniper3Clean, tdtCtc110m, tdtJa };

std::string_view caseName(AsrModelVersion version);  // "v2", "zenith", ...
const std::vector<AsrModelVersion>& allAsrModelVersions();
Repo repo(AsrModelVersion version);
int blankId(AsrModelVersion version);
int decoderLayers(AsrModelVersion version);
int encoderHiddenSize(AsrModelVersion version);
bool isV3Family(AsrModelVersion version);
bool hasFusedEncoder(AsrModelVersion version);
// Every version but v2, tdtCtc110m and tdtJa: the 8192-piece vocabulary with blank 8192.
bool isMidVersion(AsrModelVersion version);
// The display name of versions whose compressed encoder needed a newer vendor system. This build
// runs those encoders on its own runtime, so nothing rejects them.
std::optional<std::string_view> newerSystemDisplayName(AsrModelVersion version);

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"; "unknown(N)" for other raw values.
std::string computeUnitsLogName(int rawValue);

class AsrModelsError : public std::runtime_error {
 public:
  enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };
  static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& location);
  static AsrModelsError downloadFailed(const std::string& message);
  static AsrModelsError loadingFailed(const std::string& message);
  static AsrModelsError modelCompilationFailed(const std::string& message);
  Case errorCase() const { return case_; }

 private:
  AsrModelsError(Case c, const std::string& message) : std::runtime_error(message), case_(c) {}
  Case case_;
};

struct AsrModels {
  std::shared_ptr<platform::ml::Model> encoder;  // null when fused into the preprocessor
  std::shared_ptr<platform::ml::Model> preprocessor;
  std::shared_ptr<platform::ml::Model> decoder;
  std::shared_ptr<platform::ml::Model> joint;
  std::shared_ptr<platform::ml::Model> ctcHead;      // tdtCtc110m only
  std::vector<EncoderLadderFunction> encoderLadder;  // sorted by length
  platform::ml::ModelConfiguration configuration;
  TokenVocabulary vocabulary;
  AsrModelVersion version = AsrModelVersion::zenith;

  bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

  // Low-precision accumulation allowed, compute units cpuAndNeuralEngine.
  static platform::ml::ModelConfiguration defaultConfiguration();

  static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                                   const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::zenith,
                                   ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                   std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                                   const ProgressHandler& progressHandler = nullptr);
  // Makes sure the files are present and loadable; returns the repository folder.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                        bool force = false, AsrModelVersion version = AsrModelVersion::zenith,
                                        ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                        std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                                        const ProgressHandler& progressHandler = nullptr);
  static AsrModels load(const std::filesystem::path& from,
                        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                        AsrModelVersion version = AsrModelVersion::zenith,
                        ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                        std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                        const ProgressHandler& progressHandler = nullptr);

  // The cache root followed by the version's folder.
  static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
  // No incomplete required model or vocabulary in the version's folder beside `at`.
  static bool modelsExist(const std::filesystem::path& at, AsrModelVersion version,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);
  // The preprocessor, encoder, decoder and joint files of the version (three when fused).
  static std::vector<std::string> getRequiredModels(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision);
  static std::string vocabularyFileName(AsrModelVersion version);

  static TokenVocabulary loadVocabulary(const std::filesystem::path& repositoryFolder, AsrModelVersion version);
  // An array of pieces (id = position) or an object of decimal id keys to pieces.
  static TokenVocabulary parseVocabulary(const std::filesystem::path& file);

  // The encoder's "enc_<N>ms" functions that need their own model, sorted shortest first.
  static std::vector<EncoderLadderFunction> loadEncoderLadder(
      const std::filesystem::path& encoderBundle, platform::ml::ComputeUnits computeUnits,
      const std::shared_ptr<platform::ml::Model>& defaultEncoder);

 private:
  // Models the download check loaded, with the compute units it loaded them with.
  struct CheckedModel {
    std::string name;
    platform::ml::ComputeUnits computeUnits;
    std::shared_ptr<platform::ml::Model> model;
  };
  using CheckedModels = std::vector<CheckedModel>;

  static std::filesystem::path downloadKeeping(const std::optional<std::filesystem::path>& to, bool force,
                                               AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                               std::optional<platform::ml::ComputeUnits> encoderComputeUnits,
                                               const ProgressHandler& progressHandler, CheckedModels* checked);
  static AsrModels loadReusing(const std::filesystem::path& from,
                               const std::optional<platform::ml::ModelConfiguration>& configuration,
                               AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                               std::optional<platform::ml::ComputeUnits> encoderComputeUnits,
                               const ProgressHandler& progressHandler, CheckedModels& checked);
};

}  // namespace corva
