#pragma once
// The engine's narrow entry for programs: recognise a whole file, or diarize it, each with one
// struct of options whose defaults are the tool's, filled by designated initialisers:
//
//   corva::Recognition r = corva::recognizeFile(path, {.onDownload = progress});
//
// Each call loads its models, runs and releases them on return, so the recogniser's and the
// diarizer's never occupy memory at the same time. The managers below stay the full interface.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/asr/parakeet/AsrTypes.h"
#include "engine/asr/parakeet/tdt/AsrManager.h"
#include "engine/asr/parakeet/tdt/AsrModels.h"
#include "engine/diarizer/DiarizerTimeline.h"
#include "engine/diarizer/sortformer/SortformerDiarizer.h"
#include "engine/diarizer/sortformer/SortformerTypes.h"
#include "engine/models/DownloadTypes.h"

namespace corva {

struct RecognitionParams {
  AsrModelVersion version = AsrModelVersion::zenith;
  ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8;
  std::optional<std::filesystem::path> modelFolder{};  // the cache when empty
  ASRConfig config = ASRConfig::defaultConfig();
  int decoderLayers = 2;
  ProgressHandler onDownload{};          // the models' listing, download and loading
  AsrManager::WindowHandler onWindow{};  // each window decoded, in any order
  std::function<void()> onDecoding{};    // once, when the models are loaded and decoding begins
};

struct Recognition {
  double duration = 0;  // seconds of audio
  std::vector<WordTiming> words;
};

Recognition recognizeFile(const std::filesystem::path& audio, const RecognitionParams& params = {});

struct DiarizationParams {
  SortformerConfig config = SortformerConfig::defaultConfig();
  DiarizerTimelineConfig timeline = DiarizerTimelineConfig::sortformerDefault();
  std::optional<std::filesystem::path> modelFolder{};  // the cache when empty
  ProgressHandler onDownload{};                        // the model's listing, download and loading
  SortformerDiarizer::ProgressCallback onChunk{};      // after each chunk: samples done, of all
  std::function<void()> onDiarizing{};                 // once, when the model is loaded
};

// The speaker timeline of the whole file, finalised; it outlives the diarizer that filled it.
std::shared_ptr<DiarizerTimeline> diarizeFile(const std::filesystem::path& audio, const DiarizationParams& params = {});

}  // namespace corva
