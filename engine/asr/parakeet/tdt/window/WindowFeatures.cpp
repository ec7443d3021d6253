/*
 * Builds and rewrites the named arrays that travel from the samples to the preprocessor and on to
 * the encoder. preparePreprocessorInput makes the first provider, and prepareEncoderInput picks
 * what the encoder asks for out of the preprocessor's output and that first provider. slicingMel
 * and declaringFullMelLength then work on the gathered input, slicing first when both apply,
 * because the declared length is read from the mel's current shape. Both hand back a new provider.
 */
#include "engine/asr/parakeet/tdt/window/WindowFeatures.h"

#include <algorithm>

#include "engine/asr/parakeet/AsrTypes.h"
#include "engine/shared/ml/MLArrayCache.h"

namespace corva {

using platform::ml::DataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;

namespace {

// The data-type numbers the model format uses in its own messages.
int dataTypeNumber(DataType t) {
  switch (t) {
    case DataType::float16: return 65552;
    case DataType::float32: return 65568;
    case DataType::float64: return 65600;
    case DataType::int32: return 131104;
  }
  return 0;
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// Null both when the name is absent and when its value yields no array, so callers need a single
// check.
const MultiArray* arrayNamed(const FeatureProvider& p, const std::string& name) {
  const FeatureValue* v = p.featureValue(name);
  return v ? v->multiArrayValue() : nullptr;
}

DictionaryFeatureProvider copyOf(const FeatureProvider& p) {
  DictionaryFeatureProvider out;
  for (const auto& name : p.featureNames()) {
    if (const FeatureValue* v = p.featureValue(name)) out.set(name, *v);
  }
  return out;
}

}  // namespace

DictionaryFeatureProvider createFeatureProvider(std::vector<std::pair<std::string, MultiArray>> features) {
  DictionaryFeatureProvider p;
  for (auto& [name, array] : features) p.set(name, FeatureValue(std::move(array)));
  return p;
}

// The signal carries all samples whatever length is declared: 40,000 samples with 35,840 declared
// give a {1, 40000} signal and a length of 35,840. The caller has to return the signal array to
// the shared cache.
DictionaryFeatureProvider preparePreprocessorInput(const std::vector<float>& samples, std::optional<int> actualLength) {
  const auto n = static_cast<int64_t>(samples.size());
  MultiArray signal = sharedMLArrayCache().getArray({1, n}, DataType::float32);
  std::copy(samples.begin(), samples.end(), signal.dataAs<float>());
  MultiArray length({1}, DataType::int32);
  length.dataAs<int32_t>()[0] = actualLength.value_or(static_cast<int>(n));
  return createFeatureProvider({{"audio_signal", std::move(signal)}, {"audio_length", std::move(length)}});
}

DictionaryFeatureProvider prepareEncoderInput(const platform::ml::Model& encoder,
                                              const FeatureProvider& preprocessorOutput,
                                              const FeatureProvider& originalInput) {
  const auto& inputs = encoder.description().inputs;
  const bool complete = std::all_of(inputs.begin(), inputs.end(),
                                    [&](const auto& d) { return preprocessorOutput.featureValue(d.name) != nullptr; });
  // The whole output is copied here, including entries the encoder does not ask for; the gathering
  // below keeps to the encoder's own inputs.
  if (complete) return copyOf(preprocessorOutput);
  DictionaryFeatureProvider out;
  for (const auto& d : inputs) {
    if (const FeatureValue* v = preprocessorOutput.featureValue(d.name)) {
      out.set(d.name, *v);
    } else if (const FeatureValue* w = originalInput.featureValue(d.name)) {
      out.set(d.name, *w);
    } else {
      // Sorting makes the message read the same whatever order the providers list their names in.
      auto sortedJoined = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        std::string s;
        for (size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + names[i];
        return s;
      };
      throw ASRError::processingFailed("Missing required encoder input: " + d.name +
                                       ". Available inputs: " + sortedJoined(preprocessorOutput.featureNames()) + ", " +
                                       "fallback inputs: " + sortedJoined(originalInput.featureNames()));
    }
  }
  return out;
}

DictionaryFeatureProvider slicingMel(const FeatureProvider& provider, int toFrames) {
  const MultiArray* mel = arrayNamed(provider, "mel");
  // A provider without a three-dimensional mel, or with one already at the wanted length, passes
  // through unchanged and is not an error.
  if (!mel || mel->shape().size() != 3 || mel->shape()[2] == toFrames) return copyOf(provider);
  const auto& shape = mel->shape();
  // The copy below reads raw floats of a single batch, so other batch sizes and types are refused.
  // So is a target longer than the mel, since slicing only shortens and does not pad.
  if (shape[0] != 1 || shape[2] < toFrames || toFrames < 0 || mel->dataType() != DataType::float32) {
    throw ASRError::processingFailed("Cannot slice mel " + shapeText(shape) + " of type " +
                                     std::to_string(dataTypeNumber(mel->dataType())) + " to " +
                                     std::to_string(toFrames) + " frames");
  }
  const int64_t channels = shape[1];
  MultiArray sliced({1, channels, toFrames}, DataType::float32);
  const float* src = mel->dataAs<float>();
  float* dst = sliced.dataAs<float>();
  // The source may have padded rows or spaced elements, so its own strides are followed, while the
  // new array is written densely. With a row stride of 512 and 500 frames, channel 2 is read from
  // offset 1,024 and written at 1,000.
  const int64_t rowStride = mel->strides()[1];
  const int64_t step = mel->strides()[2];
  for (int64_t c = 0; c < channels; ++c) {
    const float* row = src + c * rowStride;
    float* out = dst + c * toFrames;
    if (step == 1) {
      std::copy(row, row + toFrames, out);
    } else {
      for (int64_t i = 0; i < toFrames; ++i) out[i] = row[i * step];
    }
  }
  DictionaryFeatureProvider out = copyOf(provider);
  out.set("mel", FeatureValue(std::move(sliced)));
  return out;
}

DictionaryFeatureProvider declaringFullMelLength(const FeatureProvider& provider) {
  const MultiArray* mel = arrayNamed(provider, "mel");
  const MultiArray* melLength = arrayNamed(provider, "mel_length");
  if (!mel || !melLength || mel->shape().size() != 3 || melLength->count() < 1) return copyOf(provider);
  // The length goes into a new array, so the one held by the given provider keeps its value. A mel
  // of shape {1, 80, 500} declares 500.
  MultiArray declared(melLength->shape(), melLength->dataType());
  declared.setValue(0, static_cast<double>(mel->shape()[2]));
  DictionaryFeatureProvider out = copyOf(provider);
  out.set("mel_length", FeatureValue(std::move(declared)));
  return out;
}

}  // namespace corva
