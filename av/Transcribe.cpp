#include <malloc.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "av/Commands.h"
#include "av/TranscriptAssembly.h"
#include "engine/asr/parakeet/AsrTypes.h"
#include "engine/asr/parakeet/tdt/AsrManager.h"
#include "engine/asr/parakeet/tdt/AsrModels.h"
#include "engine/asr/parakeet/tdt/decoder/TdtDecoderState.h"
#include "engine/diarizer/DiarizerTimeline.h"
#include "engine/diarizer/sortformer/SortformerDiarizer.h"
#include "engine/diarizer/sortformer/SortformerModels.h"
#include "platform/log/Console.h"
#include "platform/media/audio/AudioFileReader.h"

namespace vantrel {
namespace {

using platform::log::ProgressLine;

std::string percent(double fraction) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%3d%%", static_cast<int>(fraction * 100.0 + 0.5));
  return buf;
}

// The terminal progress line for a model download; nothing when standard error is no terminal.
corva::ProgressHandler downloadProgress(const std::string& what) {
  if (!ProgressLine::enabled()) return {};
  return [what](const corva::DownloadProgress& p) {
    std::string text = what + ": ";
    switch (p.phase.kind) {
      case corva::DownloadPhase::Kind::listing: text += "listing files"; break;
      case corva::DownloadPhase::Kind::downloading:
        text += "downloading " + percent(p.fractionCompleted) + " (" + std::to_string(p.phase.completedFiles) + "/" +
                std::to_string(p.phase.totalFiles) + " files)";
        break;
      case corva::DownloadPhase::Kind::compiling: text += "loading " + p.phase.modelName; break;
    }
    ProgressLine::show(text);
  };
}

// Clears the progress line on every way out of the command.
struct ProgressScope {
  ~ProgressScope() { ProgressLine::clear(); }
};

// Recognition alone. The recogniser's models and buffers are released on return, before the
// diarizer loads: the two sets never occupy memory at the same time.
Transcript recognise(const std::string& wav) {
  corva::AsrModels models = corva::AsrModels::downloadAndLoad(
      std::nullopt, std::nullopt, corva::AsrModelVersion::zenith, corva::ParakeetEncoderPrecision::int8, std::nullopt,
      downloadProgress("Speech models"));

  corva::AsrManager manager(corva::ASRConfig::defaultConfig(), std::nullopt);
  manager.loadModels(models);
  if (ProgressLine::enabled()) {
    manager.setWindowHandler([](const corva::AsrManager::WindowProgress& w) {
      if (w.windowCount > 0) {
        ProgressLine::show("Transcribing: " + percent(static_cast<double>(w.index + 1) / w.windowCount));
      }
    });
    ProgressLine::show("Transcribing");
  }
  corva::TdtDecoderState decoderState = corva::TdtDecoderState::make(2);
  corva::ASRResult result = manager.transcribe(wav, decoderState, std::nullopt);

  Transcript transcript;
  transcript.duration = result.duration;
  static const std::vector<corva::TokenTiming> none;
  for (const corva::WordTiming& w : corva::buildWordTimings(result.tokenTimings ? *result.tokenTimings : none)) {
    transcript.words.push_back({w.word, w.startTime, w.endTime});
  }
  return transcript;
}

// The speaker timeline of the whole file.
std::shared_ptr<corva::DiarizerTimeline> diarizeFile(const std::string& wav) {
  corva::SortformerConfig config = corva::SortformerConfig::defaultConfig();
  corva::SortformerDiarizer diarizer(config, corva::DiarizerTimelineConfig::sortformerDefault());
  diarizer.initialize(corva::SortformerModels::loadFromHuggingFace(config, std::nullopt, std::nullopt,
                                                                   downloadProgress("Diarizer model")));
  if (ProgressLine::enabled()) ProgressLine::show("Diarizing");
  corva::SortformerDiarizer::ProgressCallback onChunk = [](int64_t processed, int64_t total, int) {
    if (total > 0 && ProgressLine::enabled())
      ProgressLine::show("Diarizing: " + percent(static_cast<double>(processed) / total));
  };
  // The timeline outlives the diarizer that filled it.
  return diarizer.processComplete(wav, std::nullopt, true, onChunk);
}

}  // namespace

Transcript transcribe(const std::string& wav, bool diarize) {
  ProgressScope progressScope;
  // A file that is no audio is refused before any model is fetched for it.
  platform::media::AudioFileReader::probe(wav);
  Transcript transcript = recognise(wav);
  // The diarizer's model is only fetched for a recording with words.
  if (!diarize || transcript.words.empty()) return transcript;
  // The allocator keeps what the recogniser freed for reuse; the diarizer will not use it.
  malloc_trim(0);
  std::shared_ptr<corva::DiarizerTimeline> timeline = diarizeFile(wav);

  SpeakerSegments speakers;
  for (const auto& [index, speaker] : timeline->speakers()) {
    std::vector<TurnSegment> segments;
    for (const corva::DiarizerSegment& seg : speaker->finalizedSegments()) {
      segments.push_back({static_cast<int>(seg.startFrame), static_cast<int>(seg.endFrame), seg.frameDurationSeconds});
    }
    speakers.emplace_back(index, std::move(segments));
  }
  transcript.turns = assembleTurns(speakers);
  return transcript;
}

}  // namespace vantrel
