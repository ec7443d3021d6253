// The fused front end, buffers, cancellation, the borrowed input array on failure, and managers
// sharing one model set across threads.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "engine/asr/parakeet/tdt/AsrManager.h"
#include "engine/shared/ml/MLArrayCache.h"
#include "platform/concurrency/Cancellation.h"
#include "tests/engine/asr/ModelDoubles.h"

namespace corva {
namespace {

using namespace corva::testing;

// Blank id for the zenith models below; the tdtCtc110m test answers with 1024 instead.
constexpr int kBlank = 8192;

// A preprocessor with the encoder fused in: "encoder" and "encoder_length" straight from audio.
class FusedFrontEnd : public ModelDouble {
 public:
  FusedFrontEnd() {
    addInput("audio_signal", {1, 240000});
    addInput("audio_length", {1}, DataType::int32);
    addOutput("encoder", {1, 512, 188});
    addOutput("encoder_length", {1}, DataType::int32);
  }
  DictionaryFeatureProvider predict(const FeatureProvider& in, const PredictionOptions&) override {
    ++calls_;
    const int declared = static_cast<int>(input(in, "audio_length").value(0));
    MultiArray length({1}, DataType::int32);
    // Rounds up to whole encoder frames of 1280 samples: a full window of 240000 is 187.5 frames
    // and becomes 188, the size of the declared output.
    const int frames = (declared + 1279) / 1280;
    length.setValue(0, frames);
    DictionaryFeatureProvider out;
    // The array has 188 frames whatever the audio length; encoder_length says how many of them
    // count.
    out.set("encoder", FeatureValue(framesArray(188, 512)));
    out.set("encoder_length", FeatureValue(length));
    return out;
  }
};

// Fails every prediction.
class FailingEncoder : public EncoderDouble {
 public:
  DictionaryFeatureProvider predict(const FeatureProvider&, const PredictionOptions&) override {
    throw platform::ml::ModelError("encoder exploded");
  }
};

// Loud after 40 ms of quiet, so no window opens on sound and none gets a lead-in.
std::vector<float> loud(size_t n) {
  std::vector<float> s(n);
  // 640 samples are 40 ms at 16 kHz. The vector starts out zeroed, so input of 640 samples or
  // fewer is all silence.
  for (size_t i = 640; i < n; ++i) s[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  return s;
}

AsrModels doubles(std::shared_ptr<Model> preprocessor, std::shared_ptr<Model> encoder, JointDouble::Script script,
                  AsrModelVersion version) {
  AsrModels m;
  m.preprocessor = std::move(preprocessor);
  m.encoder = std::move(encoder);
  // The layer count must agree with the one each test passes to TdtDecoderState::make: 1 for
  // tdtCtc110m, 2 otherwise.
  m.decoder = std::make_shared<PredictorDouble>(version == AsrModelVersion::tdtCtc110m ? 1 : 2);
  m.joint = std::make_shared<JointDouble>(std::move(script));
  m.version = version;
  // The three bytes are U+2581, the SentencePiece mark for the start of a word. It turns into a
  // space between words and is gone from the start of the text.
  m.vocabulary = {{1,
                   "\xE2\x96\x81"
                   "one"},
                  {2,
                   "\xE2\x96\x81"
                   "two"}};
  return m;
}

TEST(AsrManagerPaths, FusedFrontEndReadsEncoderFramesFromThePreprocessor) {
  auto front = std::make_shared<FusedFrontEnd>();
  // Blank id 1024 for this version: the joint answers in its terms.
  AsrModels models = doubles(
      front, nullptr,
      [](int frame, int, int) {
        return frame == 3 ? JointAnswer{2, 0.9f, 1} : JointAnswer{1024, 1.0f, 1};
      },
      AsrModelVersion::tdtCtc110m);
  // There is no encoder in this set, so the frames can come only from the front end's own output.
  AsrManager m(ASRConfig::defaultConfig(), models);
  auto state = TdtDecoderState::make(1);
  const ASRResult r = m.transcribe(loud(32000), state);
  EXPECT_EQ(r.text, "two");
  EXPECT_EQ(front->calls(), 1);
}

TEST(AsrManagerPaths, BufferInTheTargetFormatIsDecodedAsIs) {
  auto pre = std::make_shared<PreprocessorDouble>();
  AsrModels models = doubles(
      pre, std::make_shared<EncoderDouble>(),
      [](int frame, int, int) {
        return frame == 2 ? JointAnswer{1, 0.9f, 1} : JointAnswer{kBlank, 1.0f, 1};
      },
      AsrModelVersion::zenith);
  AsrManager m(ASRConfig::defaultConfig(), models);
  const auto format = platform::media::AudioFormat::make(16000, 1);
  ASSERT_TRUE(format.has_value());
  auto buffer = platform::media::PcmBuffer::make(*format, 8000);
  ASSERT_TRUE(buffer.has_value());
  // The samples are written through a raw pointer, so the buffer has to be told separately how
  // many of them are valid.
  buffer->setFrameLength(8000);
  const auto samples = loud(8000);
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
  auto state = TdtDecoderState::make(2);
  const ASRResult r = m.transcribe(*buffer, state);
  EXPECT_EQ(r.text, "one");
  // Counts the 8000 real samples, not the padded length declared to the model.
  EXPECT_DOUBLE_EQ(r.duration, 0.5);
  // 8000 / 1280 is 6.25, rounded up to 7 frames, and 7 * 1280 = 8960.
  EXPECT_EQ(pre->declaredLengths, (std::vector<int>{8960}));  // aligned to 7 frames
}

TEST(AsrManagerPaths, CancellationStopsThePassAndTheInputGoesBackToTheCache) {
  auto pre = std::make_shared<PreprocessorDouble>();
  AsrModels models = doubles(
      pre, std::make_shared<EncoderDouble>(),
      [](int, int, int) {
        return JointAnswer{kBlank, 1.0f, 1};
      },
      AsrModelVersion::zenith);
  AsrManager m(ASRConfig::defaultConfig(), models);
  auto state = TdtDecoderState::make(2);
  // Starting from an empty cache means that an array found there afterwards was returned by this
  // pass.
  sharedMLArrayCache().clear();
  platform::cancellation::request();
  EXPECT_THROW(m.transcribe(loud(16000), state), platform::CancellationError);
  // The request is not tied to one manager, so it must be withdrawn before the second half runs
  // another pass.
  platform::cancellation::reset();
  // The pass stops before the first model runs, yet it has already borrowed its input array.
  EXPECT_EQ(pre->calls(), 0);
  EXPECT_EQ(sharedMLArrayCache().freeCount({1, 240000}, DataType::float32), 1u);

  AsrModels failing = doubles(
      std::make_shared<PreprocessorDouble>(), std::make_shared<FailingEncoder>(),
      [](int, int, int) {
        return JointAnswer{kBlank, 1.0f, 1};
      },
      AsrModelVersion::zenith);
  AsrManager broken(ASRConfig::defaultConfig(), failing);
  sharedMLArrayCache().clear();
  try {
    broken.transcribe(loud(16000), state);
    FAIL();
  } catch (const platform::ml::ModelError& e) {
    EXPECT_STREQ(e.what(), "encoder exploded");  // passed through unchanged
  }
  // Here the failure comes later, after the preprocessor has used the array, and the array must
  // still be returned.
  EXPECT_EQ(sharedMLArrayCache().freeCount({1, 240000}, DataType::float32), 1u);
}

TEST(AsrManagerPaths, ManagersSharingOneModelSetDecodeInParallel) {
  AsrModels models = doubles(
      std::make_shared<PreprocessorDouble>(), std::make_shared<EncoderDouble>(),
      [](int frame, int last, int) {
        // Gives token 1 at frames 5, 25, 45 and token 2 at 15, 35, 55, so the words alternate.
        const int token = frame % 20 == 5 ? 1 : frame % 20 == 15 ? 2 : kBlank;
        // Once a token is out, the same frame answers blank, which lets the decoder move on
        // instead of repeating it.
        if (token != kBlank && last != token) return JointAnswer{token, 0.9f, 1};
        return JointAnswer{kBlank, 1.0f, 1};
      },
      AsrModelVersion::zenith);
  AsrManager reference(ASRConfig::defaultConfig(), models);
  auto referenceState = TdtDecoderState::make(2);
  const std::string expected = reference.transcribe(loud(160000), referenceState).text;
  // Makes sure the reference holds real text; otherwise empty results from the threads would match
  // it.
  ASSERT_EQ(expected.substr(0, 12), "one two one ");
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread has its own manager and decoder state; the model objects behind the copied
      // pointers are what they share.
      AsrManager m(ASRConfig::defaultConfig(), models);
      for (int round = 0; round < 3; ++round) {
        auto state = TdtDecoderState::make(2);
        texts[i] = m.transcribe(loud(160000), state).text;
      }
    });
  }
  // Joining first makes the writes to texts visible here.
  for (auto& t : threads) t.join();
  for (const auto& t : texts) EXPECT_EQ(t, expected);
}

}  // namespace
}  // namespace corva
