/*
 * Describes the supported model versions in one table, and fetches, checks and loads the model
 * files and vocabulary each one needs. Downloading loads the models as its check and can hand them
 * on, so that loading takes over those with matching compute units and loads the rest itself.
 * Paths are derived from the parent of the folder the caller gives, joined with the repository's
 * folder name. A missing core model or vocabulary stops the load with an exception, while the CTC
 * head and the extra encoder lengths are optional and only log a warning.
 */
#include "engine/asr/parakeet/tdt/AsrModels.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "engine/models/ModelCache.h"
#include "engine/models/ModelHub.h"
#include "engine/models/ModelRegistry.h"
#include "engine/shared/AppLogger.h"

namespace corva {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::Model;
using platform::ml::ModelConfiguration;

namespace {

// One row of facts per version, read through the small accessor functions further down. File names
// are not held here but chosen by the helpers below, so a new version may need changes in both
// places.
struct VersionInfo {
  AsrModelVersion version;
  std::string_view name;
  Repo repo;
  int blankId;
  int decoderLayers;
  int encoderHiddenSize;
  bool isV3Family;
  bool hasFusedEncoder;
  std::optional<std::string_view> newerSystemName;
};

// Rows must stand in the order of the enum values, because info uses the value as an index. A row
// inserted out of order would silently give other versions the wrong repository and blank id.
const std::vector<VersionInfo>& versionTable() {
  static const std::vector<VersionInfo> table = {
      {AsrModelVersion::v2, "v2", Repo::parakeetV2, 1024, 2, 1024, false, false, std::nullopt},
      {AsrModelVersion::v3, "v3", Repo::parakeetV3, 8192, 2, 1024, true, false, std::nullopt},
      {AsrModelVersion::marlin, "marlin", Repo::parakeetMarlin, 8192, 2, 1024, true, false, "Parakeet Marlin"},
      {AsrModelVersion::zenith, "zenith", Repo::parakeetZenith, 8192, 2, 1024, true, false, std::nullopt},
      {AsrModelVersion::tessel2, "tessel2", Repo::tessel2, 8192, 2, 1024, true, false, "Tessel-2"},
      {AsrModelVersion::tessel25, "tessel25", Repo::tessel25, 8192, 2, 1024, true, false, "Tessel-2.5"},
      {AsrModelVersion::juniper3, "juniper3", Repo::juniper3, 8192, 2, 1024, true, false, "Juniper 3.0"},
      {AsrModelVersion::juniper3Clean, "juniper3Clean", Repo::juniper3Clean, 8192, 2, 1024, true, false,
       "Juniper 3.0 Clean"},
      {AsrModelVersion::tdtCtc110m, "tdtCtc110m", Repo::parakeetTdtCtc110m, 1024, 1, 512, false, true, std::nullopt},
      {AsrModelVersion::tdtJa, "tdtJa", Repo::parakeetJa, 3072, 2, 1024, false, false, std::nullopt},
  };
  return table;
}

// There is no range check, so each enum value needs its row.
const VersionInfo& info(AsrModelVersion v) { return versionTable()[static_cast<size_t>(v)]; }

const AppLogger& modelsLogger() {
  static const AppLogger logger("AsrModels");
  return logger;
}

std::string preprocessorFile(AsrModelVersion) { return ModelNames::ASR::preprocessorFile; }
// nullopt means there is no separate encoder file to load. Only v3 picks its file by precision;
// for the other versions the precision argument has no effect.
std::optional<std::string> encoderFile(AsrModelVersion v, ParakeetEncoderPrecision precision) {
  if (v == AsrModelVersion::tdtCtc110m) return std::nullopt;
  if (v == AsrModelVersion::v3) return std::string(encoderFileName(precision));
  return std::string(ModelNames::ASR::encoderFile);
}
std::string decoderFile(AsrModelVersion v) {
  return v == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile;
}
// Versions not named here fall through to the v3 joint file, which is therefore the default for a
// newly added one.
std::string jointFile(AsrModelVersion v) {
  if (v == AsrModelVersion::tdtJa) return ModelNames::TDTJa::jointFile;
  if (v == AsrModelVersion::v2 || v == AsrModelVersion::tdtCtc110m) return ModelNames::ASR::jointFile;
  return ModelNames::ASR::jointV3File;
}
// Only v3 passes its precision on as a variant, matching encoderFile, where it is also the only
// version whose encoder file depends on precision.
std::optional<std::string> variantFor(AsrModelVersion v, ParakeetEncoderPrecision precision) {
  if (v == AsrModelVersion::v3) return std::string(rawValue(precision));
  return std::nullopt;
}

// Only the parent of the given folder counts; its last component is replaced. For /models/custom
// the result is /models/ plus the repository's folder name.
fs::path repositoryFolderBeside(const fs::path& folder, AsrModelVersion v) {
  return folder.parent_path() / std::string(folderName(repo(v)));
}

// Requests a single model and takes it out of the returned map. A name absent from the map gives
// nullptr, not an exception, so the caller decides whether that is fatal.
std::shared_ptr<Model> loadOne(AsrModelVersion v, const std::string& name, const fs::path& base, ComputeUnits units,
                               ParakeetEncoderPrecision precision, const ProgressHandler& progress) {
  auto loaded = ModelHub::loadModels(repo(v), {name}, base, units, variantFor(v, precision),
                                     DownloadConfig::defaultConfig(), progress);
  auto it = loaded.find(name);
  return it == loaded.end() ? nullptr : it->second;
}

std::string describe(const std::exception& e) { return e.what(); }

// Shortest round-trip form, with ".0" on whole numbers ("5.0", "2.5").
std::string secondsText(double seconds) {
  // The shortest form of a double needs at most 24 characters, so to_chars cannot run out of room.
  char buffer[32];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  std::string text(buffer, r.ptr);
  // A dot, an exponent or the n of inf and nan shows that the text must not get a suffix. "5"
  // becomes "5.0", while "2.5" and "1e+30" stay as they are.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string_view caseName(AsrModelVersion version) { return info(version).name; }
// Built once from the table, so the list follows its order and a new row appears here without
// further work.
const std::vector<AsrModelVersion>& allAsrModelVersions() {
  static const std::vector<AsrModelVersion> all = [] {
    std::vector<AsrModelVersion> v;
    for (const auto& i : versionTable()) v.push_back(i.version);
    return v;
  }();
  return all;
}
Repo repo(AsrModelVersion version) { return info(version).repo; }
int blankId(AsrModelVersion version) { return info(version).blankId; }
int decoderLayers(AsrModelVersion version) { return info(version).decoderLayers; }
int encoderHiddenSize(AsrModelVersion version) { return info(version).encoderHiddenSize; }
bool isV3Family(AsrModelVersion version) { return info(version).isV3Family; }
bool hasFusedEncoder(AsrModelVersion version) { return info(version).hasFusedEncoder; }
// Defined by exclusion, so a new version counts as one unless it is added here. With the present
// table the result equals isV3Family, but that one is set row by row.
bool isMidVersion(AsrModelVersion version) {
  return version != AsrModelVersion::v2 && version != AsrModelVersion::tdtCtc110m && version != AsrModelVersion::tdtJa;
}
std::optional<std::string_view> newerSystemDisplayName(AsrModelVersion version) {
  return info(version).newerSystemName;
}

// Takes the raw integer, which loadReusing gets by casting ComputeUnits. The names are right only
// as long as the enum keeps these values; other numbers are printed instead of failing.
std::string computeUnitsLogName(int rawValue) {
  switch (rawValue) {
    case 0: return "cpuOnly";
    case 1: return "cpuAndGPU";
    case 2: return "all";
    case 3: return "cpuAndNeuralEngine";
    default: return "unknown(" + std::to_string(rawValue) + ")";
  }
}

// The case matters beyond the message: loadReusing fetches the vocabulary again for loadingFailed
// but not for modelNotFound.
AsrModelsError AsrModelsError::modelNotFound(const std::string& name, const fs::path& location) {
  return AsrModelsError(Case::modelNotFound, "ASR model '" + name + "' not found at: " + location.string());
}
AsrModelsError AsrModelsError::downloadFailed(const std::string& message) {
  return AsrModelsError(Case::downloadFailed, "Failed to download ASR models: " + message);
}
AsrModelsError AsrModelsError::loadingFailed(const std::string& message) {
  return AsrModelsError(Case::loadingFailed, "Failed to load ASR models: " + message);
}
AsrModelsError AsrModelsError::modelCompilationFailed(const std::string& message) {
  return AsrModelsError(Case::modelCompilationFailed,
                        "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.");
}

// Used wherever the caller gives no configuration, and by the download check even when one was
// given.
ModelConfiguration AsrModels::defaultConfiguration() {
  ModelConfiguration c;
  c.allowLowPrecisionAccumulationOnGPU = true;
  c.computeUnits = ComputeUnits::cpuAndNeuralEngine;
  return c;
}

// Lists model files only; the vocabulary is added separately by modelsExist. A version with a
// fused encoder has three names, the others four.
std::vector<std::string> AsrModels::getRequiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision) {
  std::vector<std::string> names = {preprocessorFile(version)};
  if (auto e = encoderFile(version, precision)) names.push_back(*e);
  names.push_back(decoderFile(version));
  names.push_back(jointFile(version));
  return names;
}

std::string AsrModels::vocabularyFileName(AsrModelVersion version) {
  return version == AsrModelVersion::tdtJa ? "vocab.json" : ModelNames::ASR::vocabularyFile;
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
  return ModelHub::defaultModelsDirectory(repo(version));
}

// Looks in the repository folder beside the given path, not in the path itself. The answer is true
// only if no required model and no vocabulary is reported incomplete.
bool AsrModels::modelsExist(const fs::path& at, AsrModelVersion version, ParakeetEncoderPrecision precision) {
  const fs::path folder = repositoryFolderBeside(at, version);
  std::set<std::string> required;
  for (auto& name : getRequiredModels(version, precision)) required.insert(name);
  required.insert(vocabularyFileName(version));
  return ModelCache::incompleteFiles(folder, required).empty();
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to,
                                     const std::optional<ModelConfiguration>& configuration, AsrModelVersion version,
                                     ParakeetEncoderPrecision encoderPrecision,
                                     std::optional<ComputeUnits> encoderComputeUnits,
                                     const ProgressHandler& progressHandler) {
  // The encoder's compute units are settled once and given to both steps. If each step worked them
  // out alone, a caller's configuration could make them differ, and the checked encoder would not
  // be reused.
  const ModelConfiguration config = configuration.value_or(defaultConfiguration());
  const ComputeUnits encoderUnits = encoderComputeUnits.value_or(config.computeUnits);
  // A first run loads each model while checking the download; the load below takes those instead of
  // loading (and, for an int8 encoder, dequantising) every weight a second time.
  CheckedModels checked;
  const fs::path folder =
      downloadKeeping(to, false, version, encoderPrecision, encoderUnits, progressHandler, &checked);
  // If the files were already present, the check loaded nothing, the list is empty and everything
  // is loaded here.
  return loadReusing(folder, configuration, version, encoderPrecision, encoderUnits, progressHandler, checked);
}

// Passing a null list means the models loaded as a check are released again at once; only the
// files on disk remain.
fs::path AsrModels::download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision, std::optional<ComputeUnits> encoderComputeUnits,
                             const ProgressHandler& progressHandler) {
  return downloadKeeping(to, force, version, encoderPrecision, encoderComputeUnits, progressHandler, nullptr);
}

// Returns early if the right revision is already complete. Otherwise it loads each model through
// ModelHub, fetches the vocabulary if it is still missing, and returns the target folder. Models
// are kept only when the caller supplies a list for them.
fs::path AsrModels::downloadKeeping(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                                    ParakeetEncoderPrecision encoderPrecision,
                                    std::optional<ComputeUnits> encoderComputeUnits,
                                    const ProgressHandler& progressHandler, CheckedModels* checked) {
  const AppLogger& logger = modelsLogger();
  fs::path target = to.value_or(defaultCacheDirectory(version));
  logger.info("Downloading ASR models to: " + target.string());
  const fs::path base = target.parent_path();
  const fs::path repoFolder = base / std::string(folderName(repo(version)));
  const std::string remote(remotePath(repo(version)));
  const std::string revisionId = ModelRegistry::mapRevision(remote, std::string(revision(repo(version))));

  if (force) {
    std::error_code ec;
    // An error while testing for the folder counts as absent, but a failed removal throws, so a
    // forced download does not go on over files it could not delete.
    if (fs::exists(target, ec)) fs::remove_all(target);
  } else {
    const auto marker = ModelCache::readRevisionMarker(repoFolder);
    // A folder without a marker is accepted only when the wanted revision is "main". If a fixed
    // revision is wanted, a missing or different marker leads to a new download even when all
    // files are there.
    const bool markerMatches = marker ? *marker == revisionId : revisionId == "main";
    if (markerMatches && modelsExist(target, version, encoderPrecision)) {
      logger.info("ASR models already present at: " + target.string());
      return target;
    }
  }

  // The caller's configuration is not known here. If it asks for other compute units than the
  // default, the decoder and joint loaded below will not match in loadReusing and are loaded a
  // second time.
  const ModelConfiguration config = defaultConfiguration();
  const ComputeUnits encoderUnits = encoderComputeUnits.value_or(config.computeUnits);
  // These units have to agree with the choices in loadReusing, since a checked model is reused
  // only on an exact match of name and units.
  std::vector<std::pair<std::string, ComputeUnits>> loadList;
  if (version == AsrModelVersion::tdtCtc110m) {
    loadList = {{preprocessorFile(version), config.computeUnits},
                {decoderFile(version), config.computeUnits},
                {jointFile(version), config.computeUnits}};
  } else {
    // With a separate encoder the preprocessor runs on the CPU only, whatever the configuration
    // says; loadReusing makes the same choice.
    loadList.emplace_back(preprocessorFile(version), ComputeUnits::cpuOnly);
    if (auto e = encoderFile(version, encoderPrecision)) loadList.emplace_back(*e, encoderUnits);
    loadList.emplace_back(decoderFile(version), config.computeUnits);
    loadList.emplace_back(jointFile(version), config.computeUnits);
  }
  for (const auto& [name, units] : loadList) {
    auto model = loadOne(version, name, base, units, encoderPrecision, progressHandler);
    // A null model is not an error at this point. It is left out of the list, and loadReusing
    // tries again and throws if it still gets none.
    if (checked && model) checked->push_back({name, units, std::move(model)});
  }

  const std::string vocabName = vocabularyFileName(version);
  const fs::path vocabPath = repoFolder / vocabName;
  std::error_code ec;
  // The model list above does not include the vocabulary, so its presence is tested separately.
  if (!fs::exists(vocabPath, ec)) {
    logger.info("Vocabulary " + vocabName + " missing after model download; fetching directly");
    std::string filePath = vocabName;
    // In the remote repository the file may sit in a subfolder, for example "sub/vocab.json",
    // while the local copy goes straight into the repository folder.
    if (auto sub = subPath(repo(version))) filePath = std::string(*sub) + "/" + vocabName;
    const std::string url = ModelRegistry::resolveModel(remote, filePath, revisionId);
    const std::string data = ModelHub::fetchFile(url, vocabName, 4, 1.0);
    ModelCache::createDirectoryRobustly(repoFolder);
    // The folder must exist before this write. The write is atomic because a half-written file
    // would pass the existence test on the next run.
    ModelHub::writeFileAtomically(vocabPath, data);
    logger.info("Downloaded vocabulary " + vocabName + " (" + std::to_string(data.size() / 1024) + " KB)");
  }
  logger.info("Successfully downloaded ASR models");
  return target;
}

// The empty list makes loadReusing load each model itself.
AsrModels AsrModels::load(const fs::path& from, const std::optional<ModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<ComputeUnits> encoderComputeUnits, const ProgressHandler& progressHandler) {
  CheckedModels none;
  return loadReusing(from, configuration, version, encoderPrecision, encoderComputeUnits, progressHandler, none);
}

// Loads in the order preprocessor, encoder, decoder, joint, then the optional CTC head and the
// vocabulary. The first missing core model throws, and what was loaded so far is released with the
// local result.
AsrModels AsrModels::loadReusing(const fs::path& from, const std::optional<ModelConfiguration>& configuration,
                                 AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                 std::optional<ComputeUnits> encoderComputeUnits,
                                 const ProgressHandler& progressHandler, CheckedModels& checked) {
  const AppLogger& logger = modelsLogger();
  logger.info("Loading ASR models from: " + from.string());
  const ModelConfiguration config = configuration.value_or(defaultConfiguration());
  const fs::path base = from.parent_path();
  const fs::path repoFolder = base / std::string(folderName(repo(version)));
  auto logLoaded = [&](const std::string& name, ComputeUnits units) {
    logger.info("Loaded " + name + " with compute units: " + computeUnitsLogName(static_cast<int>(units)));
  };
  // One loaded by the download check with the same compute units is taken over, not loaded again.
  auto loadEntry = [&](const std::string& name, ComputeUnits units) -> std::shared_ptr<Model> {
    for (auto& entry : checked) {
      // Moving the pointer out leaves the entry null, so a checked model is handed over once and
      // later searches skip it.
      if (entry.model && entry.name == name && entry.computeUnits == units) return std::move(entry.model);
    }
    return loadOne(version, name, base, units, encoderPrecision, progressHandler);
  };

  AsrModels models;
  models.version = version;
  models.configuration = config;
  // True for versions whose encoder is a separate model. It decides both the preprocessor's
  // compute units and whether an encoder is loaded at all.
  const bool split = version != AsrModelVersion::tdtCtc110m;
  const ComputeUnits encoderUnits = encoderComputeUnits.value_or(config.computeUnits);
  const ComputeUnits preprocessorUnits = split ? ComputeUnits::cpuOnly : config.computeUnits;
  const std::string preName = preprocessorFile(version);
  models.preprocessor = loadEntry(preName, preprocessorUnits);
  if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
  logLoaded(preName, preprocessorUnits);
  if (split) {
    // encoderFile has a value here, because the only version for which it returns nullopt is
    // excluded by split.
    const std::string encName = *encoderFile(version, encoderPrecision);
    models.encoder = loadEntry(encName, encoderUnits);
    if (!models.encoder)
      throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    logLoaded(encName, encoderUnits);
    // The default encoder is passed along so that a ladder step of the same length can share it.
    // An empty ladder is a valid result and loading continues with the default encoder alone.
    models.encoderLadder = loadEncoderLadder(repoFolder / encName, encoderUnits, models.encoder);
    if (!models.encoderLadder.empty()) {
      std::string lengths;
      for (size_t i = 0; i < models.encoderLadder.size(); ++i) {
        lengths += (i ? ", " : "") + secondsText(models.encoderLadder[i].seconds) + " s";
      }
      logger.info("Encoder ladder: " + lengths);
    }
  }
  const std::string decName = decoderFile(version);
  models.decoder = loadEntry(decName, config.computeUnits);
  if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
  logLoaded(decName, config.computeUnits);
  const std::string jointName = jointFile(version);
  models.joint = loadEntry(jointName, config.computeUnits);
  if (!models.joint) {
    std::string message = "Failed to load joint model " + jointName;
    // The hint to delete the folder is given only for the v3 family.
    if (isV3Family(version)) message += " (required for v3; delete the models directory to force a fresh download)";
    throw AsrModelsError::loadingFailed(message);
  }
  logLoaded(jointName, config.computeUnits);

  // The CTC head is optional. A local file is tried first and, if it exists but does not load, the
  // repository is not asked; either failure leaves ctcHead null and only logs a warning.
  if (version == AsrModelVersion::tdtCtc110m) {
    const fs::path local = repoFolder / ModelNames::ASR::ctcHeadFile;
    std::error_code ec;
    if (fs::exists(local, ec)) {
      try {
        models.ctcHead = Model::load(local.string(), config);
        logger.info("[Beta] Loaded CTC head model from local directory");
      } catch (const std::exception& e) {
        logger.warning("CTC head model found but failed to load: " + describe(e));
      }
    } else {
      try {
        auto loaded =
            ModelHub::loadModels(Repo::parakeetCtc110m, {ModelNames::ASR::ctcHeadFile}, base, config.computeUnits);
        // The result map may lack the model without an exception, hence the test before at, which
        // would throw.
        models.ctcHead = loaded.count(ModelNames::ASR::ctcHeadFile) ? loaded.at(ModelNames::ASR::ctcHeadFile) : nullptr;
        if (models.ctcHead) logger.info("[Beta] Loaded CTC head model from HF repo");
      } catch (const std::exception& e) {
        logger.warning("CTC head model not available: " + describe(e));
      }
    }
  }

  try {
    models.vocabulary = loadVocabulary(repoFolder, version);
  } catch (const AsrModelsError& e) {
    // A vocabulary that will not parse is fetched again, unless it is exactly what was published.
    if (e.errorCase() != AsrModelsError::Case::loadingFailed ||
        !ModelHub::refetchUnlessVerified(repo(version), base, vocabularyFileName(version),
                                         variantFor(version, encoderPrecision)))
      throw;
    models.vocabulary = loadVocabulary(repoFolder, version);
  }
  logger.info("Successfully loaded all ASR models with optimized compute units");
  return models;
}

// Finds the encoder functions for fixed audio lengths, named "enc_" plus milliseconds plus "ms".
// For "enc_5000ms" the digits are 5000, the length is 5.0 s and the expected mel input has 501
// frames. A function that fails to load is skipped, so the others remain usable.
std::vector<EncoderLadderFunction> AsrModels::loadEncoderLadder(const fs::path& encoderBundle,
                                                                ComputeUnits computeUnits,
                                                                const std::shared_ptr<Model>& defaultEncoder) {
  const AppLogger& logger = modelsLogger();
  std::vector<EncoderLadderFunction> ladder;
  std::vector<std::string> names;
  try {
    names = defaultEncoder ? defaultEncoder->functionNames() : Model::functionNames(encoderBundle.string());
  } catch (const std::exception& e) {
    logger.warning("Encoder functions of " + encoderBundle.string() + " could not be listed: " + describe(e));
    return ladder;
  }
  // The frame count is the last dimension of the "mel" input; a model without that input or
  // without a shape gives nullopt.
  auto melFramesOf = [](const Model& m) -> std::optional<int64_t> {
    const auto* mel = m.description().input("mel");
    if (!mel || mel->shape.empty()) return std::nullopt;
    return mel->shape.back();
  };
  for (const auto& name : names) {
    // Prefix and suffix take six characters, and the size test comes first so that the subtraction
    // below cannot wrap around. "enc_ms" gets past this line but has no digits and is dropped
    // below.
    if (name.size() <= 5 || !name.starts_with("enc_") || !name.ends_with("ms")) continue;
    const std::string_view digits(name.data() + 4, name.size() - 6);
    long long ms = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    // The whole middle part must be a positive number, so "enc_5sms", "enc_0ms" and values that
    // overflow are ignored.
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || ms <= 0) continue;
    const double seconds = static_cast<double>(ms) / 1000.0;
    // One hundred frames per second plus one, so 2500 ms gives 251. The cast drops any fraction.
    const auto expected = static_cast<int64_t>(seconds * 100.0) + 1;
    // If the default encoder already takes this many frames, it is shared and the function is not
    // loaded again. An encoder without a mel input never matches.
    if (defaultEncoder && melFramesOf(*defaultEncoder) == expected) {
      ladder.push_back({seconds, static_cast<int>(expected), defaultEncoder});
      continue;
    }
    try {
      ModelConfiguration c;
      c.computeUnits = computeUnits;
      c.allowLowPrecisionAccumulationOnGPU = true;
      c.functionName = name;
      const auto started = std::chrono::steady_clock::now();
      auto model = Model::load(encoderBundle.string(), c);
      const auto frames = melFramesOf(*model);
      // The throw is caught a few lines below, so it only leaves out this one function.
      if (!frames || *frames < 1) throw AsrModelsError::loadingFailed("function " + name + " has no mel input");
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      char msText[32];
      std::snprintf(msText, sizeof msText, "%.0f", ms);
      logger.info("Loaded encoder function " + name + " in " + msText + " ms");
      // Stores the frame count read from the loaded model, not the one computed from its name, so
      // the two may differ.
      ladder.push_back({seconds, static_cast<int>(*frames), std::move(model)});
    } catch (const std::exception& e) {
      logger.warning("Encoder function " + name + " failed to load: " + describe(e));
    }
  }
  // The names come in the order the model lists them; sorting puts the shortest length first.
  std::stable_sort(ladder.begin(), ladder.end(), [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
  return ladder;
}

TokenVocabulary AsrModels::loadVocabulary(const fs::path& repositoryFolder, AsrModelVersion version) {
  return parseVocabulary(repositoryFolder / vocabularyFileName(version));
}

// Accepts two layouts. In an array the position is the id, so ["a", "b"] gives 0 for a and 1 for
// b; in an object the key is the id in decimal. Any other top-level value is an error.
TokenVocabulary AsrModels::parseVocabulary(const fs::path& file) {
  const AppLogger& logger = modelsLogger();
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    logger.warning("Vocabulary file not found at " + file.string() +
                   ". Please ensure the vocab file is downloaded with the models.");
    // Reported as modelNotFound, which loadReusing passes on without a refetch.
    throw AsrModelsError::modelNotFound(file.filename().string(), file);
  }
  TokenVocabulary vocabulary;
  try {
    std::ifstream in(file, std::ios::binary);
    // This goes to the general handler below and so becomes loadingFailed, just like a parse
    // error, which lets loadReusing fetch the file again.
    if (!in) throw std::runtime_error("cannot open the file");
    const nlohmann::json json = nlohmann::json::parse(in);
    if (json.is_array()) {
      for (size_t i = 0; i < json.size(); ++i) {
        if (!json[i].is_string()) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
        vocabulary[static_cast<int>(i)] = json[i].get<std::string>();
      }
    } else if (json.is_object()) {
      for (const auto& [key, value] : json.items()) {
        std::string_view k = key;
        if (!k.empty() && k.front() == '+') k.remove_prefix(1);
        int id = 0;
        const auto r = std::from_chars(k.data(), k.data() + k.size(), id);
        // Keys that are not entirely an integer are skipped before their value is looked at, so
        // extra entries such as "12x" or "version" do no harm. A numeric key with a value that is
        // not a string fails the whole file.
        if (k.empty() || r.ec != std::errc() || r.ptr != k.data() + k.size()) continue;
        if (!value.is_string()) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
        vocabulary[id] = value.get<std::string>();
      }
    } else {
      throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    }
  } catch (const AsrModelsError&) {
    throw;
  } catch (const std::exception& e) {
    logger.error("Failed to load or parse vocabulary file at " + file.string() + ": " + describe(e));
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }
  logger.info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
  return vocabulary;
}

}  // namespace corva
