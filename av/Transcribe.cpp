#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <future>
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

// Raised from the diarizer's chunk callback when its result is no longer wanted.
struct DiarizationAbandoned {};

// The diarizer on a thread of its own, over the same input as recognition.
class DiarizationRun {
 public:
  DiarizationRun(const std::string& wav, const std::atomic<bool>& recognitionDone)
      : result_(std::async(std::launch::async, [this, wav, &recognitionDone] { return run(wav, recognitionDone); })) {}
  // Never leaves the thread running on a way out of the command.
  ~DiarizationRun() {
    if (result_.valid()) {
      abandon();
      result_.wait();
    }
  }
  DiarizationRun(const DiarizationRun&) = delete;
  DiarizationRun& operator=(const DiarizationRun&) = delete;

  // Ends the run at its next chunk; its result and errors are dropped.
  void abandon() { abandoned_ = true; }
  // The speaker timeline, or the diarizer's error.
  std::shared_ptr<corva::DiarizerTimeline> get() { return result_.get(); }

 private:
  std::shared_ptr<corva::DiarizerTimeline> run(const std::string& wav, const std::atomic<bool>& recognitionDone) {
    corva::SortformerConfig config = corva::SortformerConfig::defaultConfig();
    corva::SortformerDiarizer diarizer(config, corva::DiarizerTimelineConfig::sortformerDefault());
    // The one progress line belongs to recognition while it runs, so the diarizer shows its own
    // only after that.
    corva::SortformerModels diarizerModels = corva::SortformerModels::loadFromHuggingFace(
        config, std::nullopt, std::nullopt,
        recognitionDone ? downloadProgress("Diarizer model") : corva::ProgressHandler{});
    diarizer.initialize(std::move(diarizerModels));
    corva::SortformerDiarizer::ProgressCallback onChunk = [this, &recognitionDone](int64_t processed, int64_t total,
                                                                                   int) {
      if (abandoned_) throw DiarizationAbandoned{};
      if (recognitionDone && total > 0 && ProgressLine::enabled())
        ProgressLine::show("Diarizing: " + percent(static_cast<double>(processed) / total));
    };
    std::shared_ptr<corva::DiarizerTimeline> timeline = diarizer.processComplete(wav, std::nullopt, true, onChunk);
    // The timeline outlives the diarizer that filled it.
    return timeline;
  }

  std::atomic<bool> abandoned_{false};
  std::future<std::shared_ptr<corva::DiarizerTimeline>> result_;
};

// Recognition, with the diarizer started beside it when its model is at hand. The recogniser's
// models and buffers are released on return, so they are not held while a longer diarization
// finishes.
Transcript recognise(const std::string& wav, bool diarize, std::optional<DiarizationRun>& diarization,
                     std::atomic<bool>& recognitionDone) {
  corva::AsrModels models = corva::AsrModels::downloadAndLoad(
      std::nullopt, std::nullopt, corva::AsrModelVersion::zenith, corva::ParakeetEncoderPrecision::int8, std::nullopt,
      downloadProgress("Speech models"));

  corva::AsrManager manager(corva::ASRConfig::defaultConfig(), std::nullopt);
  manager.loadModels(models);

  // Diarization reads the same input and needs nothing from recognition, so both run at once.
  // Its turns are only used when recognition found words; otherwise, or when recognition fails,
  // it is abandoned and whatever it raised is dropped, as if it had never run. Its model is only
  // fetched for a recording with words, so a model not yet in the cache waits for recognition.
  if (diarize && corva::SortformerModels::isCached(corva::SortformerConfig::defaultConfig()))
    diarization.emplace(wav, recognitionDone);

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
  recognitionDone = true;

  Transcript transcript;
  transcript.duration = result.duration;
  static const std::vector<corva::TokenTiming> none;
  for (const corva::WordTiming& w : corva::buildWordTimings(result.tokenTimings ? *result.tokenTimings : none)) {
    transcript.words.push_back({w.word, w.startTime, w.endTime});
  }
  return transcript;
}

}  // namespace

Transcript transcribe(const std::string& wav, bool diarize) {
  ProgressScope progressScope;
  // A file that is no audio is refused before any model is fetched for it.
  platform::media::AudioFileReader::probe(wav);
  std::atomic<bool> recognitionDone{false};
  std::optional<DiarizationRun> diarization;
  Transcript transcript = recognise(wav, diarize, diarization, recognitionDone);
  if (!diarize || transcript.words.empty()) return transcript;
  // The allocator keeps what the recogniser freed for reuse; the diarizer will not use it.
  malloc_trim(0);

  if (ProgressLine::enabled()) ProgressLine::show("Diarizing");
  if (!diarization) diarization.emplace(wav, recognitionDone);
  std::shared_ptr<corva::DiarizerTimeline> timeline = diarization->get();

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
