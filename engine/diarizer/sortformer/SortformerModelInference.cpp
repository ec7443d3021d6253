/*
 * Runs one prediction: the caller's chunk, speaker cache and FIFO are written into the bundle's
 * preallocated arrays, the model reads them through the shared provider, and the outputs are
 * copied into plain vectors. The helpers hide array layout and element type, so runMainModel deals
 * in flat float sequences. Inputs must all be written before predict, since the provider sees the
 * same storage.
 */
#include <algorithm>
#include <cstring>

#include "engine/diarizer/sortformer/SortformerModels.h"

namespace corva {

using platform::ml::DataType;
using platform::ml::MultiArray;

namespace {

// Copies up to the array's element count and zeroes the rest. Arrays of another element type
// are left untouched.
void fillFloatArray(MultiArray& array, std::span<const float> values) {
  if (array.empty() || array.dataType() != DataType::float32) return;
  const int64_t count = array.count();
  const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(values.size()));
  if (array.isContiguous()) {
    float* dst = array.dataAs<float>();
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(dst, values.data(), sizeof(float) * static_cast<size_t>(n));
    // The arrays are reused, so without this a short input would be followed by values from the
    // previous call.
    if (count > n) std::memset(dst + n, 0, sizeof(float) * static_cast<size_t>(count - n));
    return;
  }
  // With strides in play, offsetOf turns the logical index into a storage position.
  float* base = array.dataAs<float>();
  for (int64_t i = 0; i < count; ++i) base[array.offsetOf(i)] = i < n ? values[static_cast<size_t>(i)] : 0.0f;
}

void storeLength(MultiArray& array, int value) {
  if (array.empty() || array.count() < 1) return;
  if (array.dataType() == DataType::int32) {
    array.dataAs<int32_t>()[array.offsetOf(0)] = static_cast<int32_t>(value);
  } else {
    array.setValue(0, value);
  }
}

// Null stands for a name the model does not output, which lets callers try several names in turn.
const MultiArray* findArray(const platform::ml::FeatureProvider& out, const char* name) {
  const auto* v = out.featureValue(name);
  return v ? v->multiArrayValue() : nullptr;
}

// Returns the elements in logical order whatever the strides. Contiguous float32 is copied in one
// block, float16 is widened from its raw 16-bit patterns, and other layouts or types go through
// value() one element at a time.
std::vector<float> readFloats(const MultiArray& array) {
  const int64_t count = array.count();
  std::vector<float> out(static_cast<size_t>(std::max<int64_t>(count, 0)));
  if (array.dataType() == DataType::float32 && array.isContiguous()) {
    if (count > 0) std::memcpy(out.data(), array.dataAs<float>(), sizeof(float) * static_cast<size_t>(count));
  } else if (array.dataType() == DataType::float16) {
    const uint16_t* base = array.dataAs<uint16_t>();
    for (int64_t i = 0; i < count; ++i)
      out[static_cast<size_t>(i)] = platform::ml::halfToFloat(base[array.offsetOf(i)]);
  } else {
    for (int64_t i = 0; i < count; ++i) out[static_cast<size_t>(i)] = static_cast<float>(array.value(i));
  }
  return out;
}

}  // namespace

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, int chunkLength,
                                                                 std::span<const float> spkcache, int spkcacheLength,
                                                                 std::span<const float> fifo, int fifoLength,
                                                                 const SortformerConfig&) const {
  if (!mainModel) throw SortformerError(SortformerError::Case::invalidState, "No main model loaded");
  // Arrays share storage with the copies held by the provider.
  MultiArray chunkA = chunkArray, fifoA = fifoArray, cacheA = spkcacheArray;
  MultiArray chunkL = chunkLengthArray, fifoL = fifoLengthArray, cacheL = spkcacheLengthArray;
  fillFloatArray(chunkA, chunk);
  fillFloatArray(fifoA, fifo);
  fillFloatArray(cacheA, spkcache);
  storeLength(chunkL, chunkLength);
  storeLength(fifoL, fifoLength);
  storeLength(cacheL, spkcacheLength);

  const auto out = mainModel->predict(*inputs_);

  MainModelOutput result;
  const MultiArray* preds = findArray(out, "speaker_preds_out");
  if (!preds) preds = findArray(out, "speaker_preds");
  if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");

  const MultiArray* length = findArray(out, "chunk_pre_encoder_lengths_out");
  if (!length) length = findArray(out, "chunk_pre_encoder_lengths");
  if (!length || length->count() < 1) {
    throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
  }

  const MultiArray* embs = nullptr;
  // Name and element type must both match, and the first match wins: float32 under either name is
  // preferred to float16, which is accepted under the "_out" name alone.
  for (const auto& [name, type] : {std::pair{"chunk_pre_encoder_embs_out", DataType::float32},
                                   std::pair{"chunk_pre_encoder_embs", DataType::float32},
                                   std::pair{"chunk_pre_encoder_embs_out", DataType::float16}}) {
    const MultiArray* a = findArray(out, name);
    if (a && a->dataType() == type) {
      embs = a;
      break;
    }
  }
  if (!embs) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");

  result.predictions = readFloats(*preds);
  result.chunkEmbeddings = readFloats(*embs);
  const double len = length->value(0);
  // Converting an out-of-range double to int is undefined, so the value is bounded first: 6.0
  // gives 6, -1 or NaN gives 0, and 3e9 gives 2147483647.
  result.chunkLength = len > 0 ? (len < 2147483647.0 ? static_cast<int>(len) : 2147483647) : 0;
  return result;
}

}  // namespace corva
