/*
 * Each function performs one complete run: it loads the models into a local object, announces the
 * next phase, processes the file and returns a result that outlives that object. The phase
 * callbacks are tested here before being called, and nothing is caught, so a failure while loading
 * or processing reaches the caller.
 */
#include "engine/api/Engine.h"

#include "engine/asr/parakeet/tdt/decoder/TdtDecoderState.h"
#include "engine/diarizer/sortformer/SortformerModels.h"

namespace corva {

Recognition recognizeFile(const std::filesystem::path& audio, const RecognitionParams& params) {
  AsrModels models = AsrModels::downloadAndLoad(params.modelFolder, std::nullopt, params.version,
                                                params.encoderPrecision, std::nullopt, params.onDownload);
  AsrManager manager(params.config, std::nullopt);
  manager.loadModels(models);
  if (params.onWindow) manager.setWindowHandler(params.onWindow);
  if (params.onDecoding) params.onDecoding();
  TdtDecoderState decoderState = TdtDecoderState::make(params.decoderLayers);
  ASRResult result = manager.transcribe(audio, decoderState, std::nullopt);

  Recognition recognition;
  recognition.duration = result.duration;
  // Without token timings the words stay empty while duration is still set, so an empty list does
  // not prove that the audio was empty.
  if (result.tokenTimings) recognition.words = buildWordTimings(*result.tokenTimings);
  return recognition;
}

std::shared_ptr<DiarizerTimeline> diarizeFile(const std::filesystem::path& audio, const DiarizationParams& params) {
  SortformerDiarizer diarizer(params.config, params.timeline);
  diarizer.initialize(
      SortformerModels::loadFromHuggingFace(params.config, params.modelFolder, std::nullopt, params.onDownload));
  if (params.onDiarizing) params.onDiarizing();
  return diarizer.processComplete(audio, std::nullopt, true, params.onChunk);
}

}  // namespace corva
