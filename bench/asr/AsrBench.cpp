// Recogniser speed on the formula-written model set:
//  - decoder steps per second on a 10 s window of tone words, against bare joint predictions;
//  - one whole single-window transcription, split into preprocessor, encoder and decoder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "engine/asr/parakeet/tdt/AsrManager.h"
#include "engine/asr/parakeet/tdt/decoder/TdtDecoderV3.h"
#include "tests/generators/oracle-asr/OracleAsr.h"

namespace {

namespace fs = std::filesystem;
using namespace corva;
using platform::ml::DataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::Model;
using platform::ml::MultiArray;
using Clock = std::chrono::steady_clock;

// Inputs shared by both benchmarks: the loaded models, one synthetic window and the encoder's
// output for it. The constructor's order matters, because the preprocessor run needs both the
// models and the padded window, and the encoder needs the preprocessor's result.
struct Fixture {
  AsrModels models;
  std::vector<float> window;  // 10 s of words padded to 240,000 samples
  // The samples that hold real audio: 10 s at 16,000 per second. The rest of the window is
  // padding.
  int declared = 160000;
  MultiArray encoderOutput;
  int encoderLength = 0;

  Fixture() {
    const fs::path dir = fs::temp_directory_path() / "vantrel-asr-bench";
    vantrel::oracle::writeOracleAsrModelSet(dir);
    models.version = AsrModelVersion::zenith;
    models.preprocessor = Model::load((dir / "Preprocessor.mlmodelc").string());
    models.encoder = Model::load((dir / "Encoder.mlmodelc").string());
    models.decoder = Model::load((dir / "Decoder.mlmodelc").string());
    models.joint = Model::load((dir / "JointDecisionv3.mlmodelc").string());
    models.vocabulary = AsrModels::parseVocabulary(dir / "parakeet_vocab.json");
    // The models are run after the directory is gone, so whatever is needed from it has to be
    // loaded above this line.
    fs::remove_all(dir);
    std::vector<vantrel::oracle::ScriptedWord> script;
    const auto& words = vantrel::oracle::oracleAsrWords();
    // Eleven words, 0.85 s apart from 0.4 s on; the last starts at 0.4 + 8.5 = 8.9 s, inside the
    // 10 s recording. The word list must have at least eleven entries.
    for (int i = 0; i < 11; ++i) script.push_back({words[static_cast<size_t>(i)].text, 0.4 + 0.85 * i});
    window = vantrel::oracle::synthesizeOracleRecording(script, 10.0).samples;
    window.resize(ASRConstants::maxModelSamples, 0.0f);
    const auto mel = runPreprocessor();
    const auto enc = models.encoder->predict(mel);
    encoderOutput = *enc.featureValue("encoder")->multiArrayValue();
    encoderLength = static_cast<int>(enc.featureValue("encoder_length")->multiArrayValue()->value(0));
  }

  // The array always has the full window size, while "audio_length" tells the model how much of it
  // is audio.
  DictionaryFeatureProvider runPreprocessor() const {
    DictionaryFeatureProvider in;
    MultiArray signal({1, ASRConstants::maxModelSamples}, DataType::float32);
    std::copy(window.begin(), window.end(), signal.dataAs<float>());
    MultiArray length({1}, DataType::int32);
    length.setValue(0, declared);
    in.set("audio_signal", FeatureValue(signal));
    in.set("audio_length", FeatureValue(length));
    return models.preprocessor->predict(in);
  }
};

// Built on the first call and kept for the whole run. Call it before the timed loop, or the model
// loading would be counted in the result.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Counts joint calls around the real joint.
class CountingModel : public Model {
 public:
  explicit CountingModel(std::shared_ptr<Model> inner) : inner_(std::move(inner)) {}
  const platform::ml::ModelDescription& description() const override { return inner_->description(); }
  std::vector<std::string> functionNames() const override { return inner_->functionNames(); }
  const std::string& bundlePath() const override { return inner_->bundlePath(); }
  const platform::ml::ModelConfiguration& configuration() const override { return inner_->configuration(); }
  DictionaryFeatureProvider predict(const platform::ml::FeatureProvider& in,
                                    const platform::ml::PredictionOptions& o) override {
    // Counted before forwarding, so a call that throws is included too.
    ++calls;
    return inner_->predict(in, o);
  }
  long calls = 0;

 private:
  std::shared_ptr<Model> inner_;
};

void BM_DecoderSteps(benchmark::State& state) {
  Fixture& f = fixture();
  // Created once per benchmark call and never reset in the loop, so its count covers all
  // iterations together.
  CountingModel joint(f.models.joint);
  const TdtDecoderV3 decoder(AppLogger("TDT"), ASRConfig::defaultConfig());
  TdtDecoderV3::Options options;
  options.isLastChunk = true;
  options.vocabulary = &f.models.vocabulary;
  size_t tokens = 0;
  for (auto _ : state) {
    // A fresh state for each pass makes every iteration decode the same window from the same
    // starting point.
    auto decoderState = TdtDecoderState::make(2);
    const auto h = decoder.decodeWithTimings(f.encoderOutput, f.encoderLength, 125, *f.models.decoder, joint,
                                             decoderState, options);
    tokens = h.ySequence.size();
  }
  // kIsRate divides the total by the measured time, which turns the call count into joint steps
  // per second.
  state.counters["joint_steps"] = benchmark::Counter(static_cast<double>(joint.calls), benchmark::Counter::kIsRate);
  // Taken from the last pass alone and reported as a plain number, not a rate.
  state.counters["tokens_per_window"] = static_cast<double>(tokens);

  // Baseline in the same run: the bare joint prediction on prepared inputs.
  DictionaryFeatureProvider in;
  in.set("encoder_step", FeatureValue(MultiArray({1, 1024, 1}, DataType::float32)));
  in.set("decoder_step", FeatureValue(MultiArray({1, 640, 1}, DataType::float32)));
  // These loops come after the benchmark's own timed loop, so they use their own clock and leave
  // its reported time untouched.
  const int reps = 2000;
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) benchmark::DoNotOptimize(f.models.joint->predict(in));
  // Mean time of one call: 2000 calls in 0.5 s give 0.00025 s, reported as 4000 per second.
  const double bareSeconds = std::chrono::duration<double>(Clock::now() - start).count() / reps;
  state.counters["bare_joint_per_s"] = 1.0 / bareSeconds;
  // The same with the search's pre-allocated output arrays bound.
  JointOutputBackings backings = JointOutputBackings::make(*f.models.joint);
  // Uses the same inputs and repeat count as the loop above, so the two rates differ only by the
  // options passed.
  const auto boundStart = Clock::now();
  for (int i = 0; i < reps; ++i) benchmark::DoNotOptimize(f.models.joint->predict(in, backings.options));
  const double boundSeconds = std::chrono::duration<double>(Clock::now() - boundStart).count() / reps;
  state.counters["bound_joint_per_s"] = 1.0 / boundSeconds;
  // And the prediction network, which runs once per token.
  auto probeState = TdtDecoderState::make(2);
  // Made once outside the clock, so the steps below reuse the buffers and their allocation is not
  // measured.
  PredictorStepBuffers buffers = PredictorStepBuffers::make(*f.models.decoder, probeState);
  TdtModelInference inference;
  // A quarter of the joint's repeats, 500 steps.
  const int steps = reps / 4;
  const auto predictorStart = Clock::now();
  for (int i = 0; i < steps; ++i)
    benchmark::DoNotOptimize(inference.runPredictor(1, *f.models.decoder, probeState, buffers));
  state.counters["predictor_steps_per_s"] =
      steps / std::chrono::duration<double>(Clock::now() - predictorStart).count();
}
BENCHMARK(BM_DecoderSteps)->Unit(benchmark::kMillisecond);

// Runs the three stages by hand and then the manager's complete transcription, in the same
// iteration, so both are timed under similar conditions.
void BM_SingleWindowSplit(benchmark::State& state) {
  Fixture& f = fixture();
  AsrManager manager(ASRConfig::defaultConfig(), f.models);
  double pre = 0, enc = 0, dec = 0, whole = 0;
  // The manager gets the 160,000 real samples without the padding, unlike the hand-run
  // preprocessor, which gets the full window.
  std::vector<float> samples(f.window.begin(), f.window.begin() + f.declared);
  // The time the library reports per iteration covers the separate stages plus the whole
  // transcription; the counters below are what split them.
  for (auto _ : state) {
    auto t0 = Clock::now();
    const auto mel = f.runPreprocessor();
    auto t1 = Clock::now();
    const auto out = f.models.encoder->predict(mel);
    auto t2 = Clock::now();
    // Creating the state, the decoder and its options falls between t2 and t3, so this setup is
    // part of the decoder's share.
    auto decoderState = TdtDecoderState::make(2);
    const TdtDecoderV3 decoder(AppLogger("TDT"), ASRConfig::defaultConfig());
    TdtDecoderV3::Options options;
    options.isLastChunk = true;
    // Reuses the length found by the fixture, which holds because the encoder is fed the same
    // window.
    decoder.decodeWithTimings(*out.featureValue("encoder")->multiArrayValue(), f.encoderLength, 125, *f.models.decoder,
                              *f.models.joint, decoderState, options);
    auto t3 = Clock::now();
    auto s = TdtDecoderState::make(2);
    benchmark::DoNotOptimize(manager.transcribe(samples, s));
    auto t4 = Clock::now();
    pre += std::chrono::duration<double>(t1 - t0).count();
    enc += std::chrono::duration<double>(t2 - t1).count();
    dec += std::chrono::duration<double>(t3 - t2).count();
    whole += std::chrono::duration<double>(t4 - t3).count();
  }
  // The shares are fractions of this sum and add up to 1: stages of 1, 6 and 3 s give 0.1, 0.6 and
  // 0.3.
  const double parts = pre + enc + dec;
  state.counters["preprocessor_share"] = pre / parts;
  state.counters["encoder_share"] = enc / parts;
  state.counters["decoder_share"] = dec / parts;
  // Above 1 means the manager took longer than the three stages run by hand, below 1 that it was
  // quicker.
  state.counters["transcribe_vs_parts"] = whole / parts;
  // Seconds of audio transcribed per second of work: 20 iterations of 10 s in 4 s give 50.
  state.counters["rtfx"] = 10.0 * static_cast<double>(state.iterations()) / whole;
}
BENCHMARK(BM_SingleWindowSplit)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main(), so it has to stay outside the anonymous namespace to be the program's entry
// point.
BENCHMARK_MAIN();
