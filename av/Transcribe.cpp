#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "av/Commands.h"
#include "av/ProgressMeter.h"
#include "av/TranscriptAssembly.h"
#include "engine/api/Engine.h"
#include "platform/log/Console.h"
#include "platform/media/audio/AudioFileReader.h"

namespace vantrel {
namespace {

using platform::log::ProgressLine;

// The terminal progress line for a model download; nothing when standard error is no terminal.
corva::ProgressHandler downloadProgress(const std::string& what) {
  if (!ProgressLine::enabled()) return {};
  auto highest = std::make_shared<std::atomic<int>>(0);
  return [what, highest](const corva::DownloadProgress& p) {
    std::string text = what + ": ";
    switch (p.phase.kind) {
      case corva::DownloadPhase::Kind::listing: text += "listing files"; break;
      case corva::DownloadPhase::Kind::downloading: {
        // A complete cache reports a download of no files.
        if (p.phase.totalFiles <= 0) {
          text += "found in the cache";
          break;
        }
        // The fraction restarts when a corrupt copy is purged and fetched again; the line does not.
        const int percent =
            std::max(highest->load(), static_cast<int>(std::clamp(p.fractionCompleted, 0.0, 1.0) * 100));
        highest->store(percent);
        char shown[16];
        std::snprintf(shown, sizeof shown, "%3d%%", percent);
        text += std::string("downloading ") + shown + " (" + std::to_string(p.phase.completedFiles) + "/" +
                std::to_string(p.phase.totalFiles) + " files)";
        break;
      }
      case corva::DownloadPhase::Kind::compiling:
        text += p.phase.modelName.empty() ? "loaded" : "loading " + p.phase.modelName;
        break;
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
  corva::RecognitionParams params{.onDownload = downloadProgress("Speech models")};
  if (ProgressLine::enabled()) {
    // Windows are decoded side by side and finish in any order: the line counts finished ones.
    auto meter = std::make_shared<ProgressMeter>("Transcribing");
    auto finished = std::make_shared<std::atomic<int>>(0);
    params.onWindow = [meter, finished](const corva::AsrManager::WindowProgress& w) {
      const int done = finished->fetch_add(1) + 1;
      if (w.windowCount > 0) meter->update(static_cast<double>(done) / w.windowCount);
    };
    params.onDecoding = [meter] { meter->start(); };
  }
  corva::Recognition recognition = corva::recognizeFile(wav, params);

  Transcript transcript;
  transcript.duration = recognition.duration;
  for (const corva::WordTiming& w : recognition.words) transcript.words.push_back({w.word, w.startTime, w.endTime});
  return transcript;
}

// The speaker timeline of the whole file.
std::shared_ptr<corva::DiarizerTimeline> diarizeFile(const std::string& wav) {
  auto meter = std::make_shared<ProgressMeter>("Diarizing");
  auto onChunk = [meter](int64_t processed, int64_t total, int) {
    if (total > 0) meter->update(static_cast<double>(processed) / static_cast<double>(total));
  };
  return corva::diarizeFile(wav, {.onDownload = downloadProgress("Diarizer model"),
                                  .onChunk = onChunk,
                                  .onDiarizing = [meter] { meter->start(); }});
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
  transcript.turns = assembleTurns(speakers, transcript.duration);
  return transcript;
}

}  // namespace vantrel
