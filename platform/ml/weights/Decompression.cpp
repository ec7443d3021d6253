/*
 * Turns compressed weights into dense float32 arrays, with one decoder each for the affine,
 * blockwise, palette and sparse forms. The decoders cut their output into runs, rows or chunks for
 * parallelRange, and each piece writes only its own stretch of y, so y needs no lock. Stored
 * elements of differing types are widened by readAs() or field() first, which leaves the inner
 * loops with plain floats or integers. Bad palette indices and masks with too many set elements
 * give a false return; matching shapes are the caller's duty.
 */
#include "platform/ml/weights/Decompression.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/ml/weights/BlobStorage.h"
#include "platform/ml/cpu/Parallel.h"
#include "platform/ml/MultiArray.h"

namespace platform::ml {

namespace {

// Elements handled per pass of a chunk: read into a small buffer, then decoded.
constexpr int64_t kRun = 4096;

bool isSubByte(ElemType t) {
  return t == ElemType::int4 || t == ElemType::uint1 || t == ElemType::uint2 || t == ElemType::uint3 ||
         t == ElemType::uint4 || t == ElemType::uint6;
}

// Sub-byte field e of `bits` bits; fields of 3 and 6 bits may straddle two bytes.
inline uint32_t field(const uint8_t* p, int bits, int64_t e) {
  // The second byte is read only when the field crosses into it, so the last field does not read
  // past the packed data. With 3 bits, element 2 starts at bit 6: byte 0 gives two bits, byte 1
  // shifted left by 2 gives the third, and the mask clears the rest.
  uint64_t bit = static_cast<uint64_t>(e) * static_cast<uint64_t>(bits);
  uint32_t v = p[bit / 8] >> (bit % 8);
  if (bit % 8 + static_cast<uint64_t>(bits) > 8) v |= static_cast<uint32_t>(p[bit / 8 + 1]) << (8 - bit % 8);
  return v & ((1u << bits) - 1);
}

inline float bf16(uint16_t h) {
  uint32_t bits = static_cast<uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

template <class Out>
void readAs(const ElementSource& src, int64_t begin, int64_t count, Out* dst) {
  const auto* p = static_cast<const uint8_t*>(src.data);
  switch (src.type) {
    case ElemType::fp32: {
      const float* s = static_cast<const float*>(src.data) + begin;
      for (int64_t k = 0; k < count; ++k) dst[k] = static_cast<Out>(s[k]);
      return;
    }
    case ElemType::int32:
    case ElemType::uint32: {
      const int32_t* s = static_cast<const int32_t*>(src.data) + begin;
      for (int64_t k = 0; k < count; ++k) dst[k] = static_cast<Out>(s[k]);
      return;
    }
    case ElemType::int8: {
      const auto* s = reinterpret_cast<const int8_t*>(p) + begin;
      for (int64_t k = 0; k < count; ++k) dst[k] = static_cast<Out>(s[k]);
      return;
    }
    case ElemType::uint8:
    case ElemType::boolean: {
      const uint8_t* s = p + begin;
      for (int64_t k = 0; k < count; ++k) dst[k] = static_cast<Out>(s[k]);
      return;
    }
    case ElemType::fp16:
    case ElemType::bf16:
    case ElemType::int16:
    case ElemType::uint16: {
      for (int64_t k = 0; k < count; ++k) {
        uint16_t h;
        std::memcpy(&h, p + 2 * (begin + k), 2);
        // All four 16-bit types go through float, which holds every 16-bit integer exactly, so one
        // loop serves integer and float output alike.
        float v = src.type == ElemType::fp16    ? halfToFloat(h)
                  : src.type == ElemType::bf16  ? bf16(h)
                  : src.type == ElemType::int16 ? static_cast<float>(static_cast<int16_t>(h))
                                                : static_cast<float>(h);
        dst[k] = static_cast<Out>(v);
      }
      return;
    }
    default:
      if (isSubByte(src.type)) {
        int bits = blobTypeBits(src.type);
        for (int64_t k = 0; k < count; ++k) {
          uint32_t v = field(p, bits, begin + k);
          int32_t s = static_cast<int32_t>(v);
          if (src.type == ElemType::int4 && (v & 0x8u)) s -= 16;
          dst[k] = static_cast<Out>(s);
        }
        return;
      }
      for (int64_t k = 0; k < count; ++k) dst[k] = Out{};
  }
}

// Runs fn(begin, end, buffer) over [0, count) in pieces of at most kRun elements, split over the
// pool; buffer holds kRun floats of the calling thread.
template <class F>
void overRuns(int64_t count, int64_t costPerElement, F&& fn) {
  // Rounds up so that a short tail gets its own run: 10000 elements give 3 runs, the last covering
  // 8192 to 10000.
  int64_t runs = (count + kRun - 1) / kRun;
  parallelRange(runs, kRun * costPerElement, [&](int64_t b, int64_t e) {
    // One buffer per thread, reused between runs and calls. It holds leftovers from earlier work,
    // so fn must fill it before reading.
    thread_local std::vector<float> buffer;
    buffer.resize(kRun);
    for (int64_t r = b; r < e; ++r) fn(r * kRun, std::min(count, (r + 1) * kRun), buffer.data());
  });
}

// Rows along the last axis: row r covers [r * L, (r + 1) * L) with L = shape.back().
template <class F>
void overRows(const Shape& shape, int64_t costPerElement, F&& fn) {
  int64_t L = shape.back();  // callers pass rank 1 or more
  int64_t rows = L ? shapeCount(shape) / L : 0;
  parallelRange(rows, L * costPerElement, [&](int64_t b, int64_t e) {
    thread_local std::vector<float> buffer;
    thread_local std::vector<int64_t> coord;
    buffer.resize(static_cast<size_t>(L));
    coord.resize(shape.size());
    for (int64_t r = b; r < e; ++r) {
      // Coordinates of the row's first element.
      int64_t rem = r;
      // Peels the row number apart from the innermost leading axis outwards. For shape [2, 3, 4],
      // row 4 gives 4 % 3 = 1, then 1 % 2 = 1, so the row starts at [1, 1, 0].
      for (size_t d = shape.size() - 1; d-- > 0;) {
        coord[d] = rem % shape[d];
        rem /= shape[d];
      }
      coord.back() = 0;
      fn(r, coord.data(), buffer.data());
    }
  });
}

}  // namespace

void readFloats(const ElementSource& src, int64_t begin, int64_t count, float* dst) { readAs(src, begin, count, dst); }
void readInts(const ElementSource& src, int64_t begin, int64_t count, int32_t* dst) { readAs(src, begin, count, dst); }

void affineDequantize(const ElementSource& q, const Shape& shape, int64_t axis, const Tensor& zeroPoint,
                      const Tensor& scale, float* y) {
  int64_t count = shapeCount(shape);
  // With single parameters inner spans the whole array, so line is 0 for every element and one
  // pair serves all. Otherwise inner becomes the number of consecutive elements that share an axis
  // coordinate.
  int64_t A = 1, inner = std::max<int64_t>(count, 1);
  if (zeroPoint.count() > 1 || scale.count() > 1) {
    A = shape[static_cast<size_t>(axis)];
    inner = 1;
    for (size_t d = static_cast<size_t>(axis) + 1; d < shape.size(); ++d) inner *= shape[d];
  }
  // Parameters as float32 vectors, one value per coordinate of the axis.
  std::vector<float> zp(static_cast<size_t>(A)), s(static_cast<size_t>(A));
  for (int64_t a = 0; a < A; ++a) {
    zp[static_cast<size_t>(a)] = static_cast<float>(zeroPoint.at(zeroPoint.count() == 1 ? 0 : a));
    s[static_cast<size_t>(a)] = static_cast<float>(scale.at(scale.count() == 1 ? 0 : a));
  }
  overRuns(count, 2, [&](int64_t b, int64_t e, float* buf) {
    readFloats(q, b, e - b, buf);
    for (int64_t k = b; k < e;) {
      int64_t line = k / inner, end = std::min(e, (line + 1) * inner);
      float z = zp[static_cast<size_t>(line % A)], sc = s[static_cast<size_t>(line % A)];
      const float* x = buf + (k - b);
      float* out = y + k;
      for (int64_t i = 0; i < end - k; ++i) out[i] = (x[i] - z) * sc;
      k = end;
    }
  });
}

void blockwiseShiftScale(const ElementSource& data, const Shape& shape, const Tensor& scale, const Tensor* offset,
                         float* y) {
  const size_t r = shape.size();
  if (r == 0) {
    float v;
    readFloats(data, 0, 1, &v);
    y[0] = static_cast<float>(scale.at(0) * (v - (offset ? offset->at(0) : 0.0)));
    return;
  }
  const Shape& P = scale.shape();
  int64_t L = shape.back();
  int64_t pL = P.back(), blockL = L / pL;
  overRows(shape, 2, [&](int64_t row, const int64_t* coord, float* buf) {
    // Parameter offset of the row's blocks (every axis but the last).
    int64_t base = 0, mul = pL;
    // Strides are counted in parameter elements, from the innermost leading axis outwards. For
    // data [4, 8] and parameters [2, 4], row 3 falls in block row 3 / 2 = 1 and base is 4; its
    // eight elements then use parameters 4 to 7, two elements each.
    for (size_t d = r - 1; d-- > 0;) {
      base += coord[d] / (shape[d] / P[d]) * mul;
      mul *= P[d];
    }
    readFloats(data, row * L, L, buf);
    float* out = y + row * L;
    for (int64_t pb = 0; pb < pL; ++pb) {
      float sc = scale.isFloat() ? scale.f()[base + pb] : static_cast<float>(scale.at(base + pb));
      float o = offset ? static_cast<float>(offset->at(base + pb)) : 0.0f;
      const float* x = buf + pb * blockL;
      float* d = out + pb * blockL;
      for (int64_t i = 0; i < blockL; ++i) d[i] = sc * (x[i] - o);
    }
  });
}

bool lutToDense(const ElementSource& indices, const Shape& idxShape, const Tensor& lut, int64_t vectorAxis, float* y) {
  const size_t r = idxShape.size();
  const int64_t palette = lut.dim(-2), vec = lut.dim(-1);
  if (r == 0) {
    int32_t v;
    readInts(indices, 0, 1, &v);
    if (v < 0 || v >= palette) return false;
    for (int64_t c = 0; c < vec; ++c) y[c] = static_cast<float>(lut.at(v * vec + c));
    return true;
  }
  Shape out = idxShape;
  if (vec > 1) out[static_cast<size_t>(vectorAxis)] *= vec;
  // For palettes of single values va becomes the largest size_t, which no axis equals, so the
  // vector branches below are not taken.
  const auto va = static_cast<size_t>(vec > 1 ? vectorAxis : -1);
  const bool vecLast = vec > 1 && va + 1 == r;
  const int64_t L = out.back(), idxL = idxShape.back();
  const int64_t pL = lut.dim(static_cast<int64_t>(r) - 1), blockL = idxL / pL;
  // The lut as float32: small next to the weight it describes.
  std::vector<float> table(static_cast<size_t>(lut.count()));
  for (int64_t k = 0; k < lut.count(); ++k) table[static_cast<size_t>(k)] = static_cast<float>(lut.at(k));
  std::atomic<bool> bad{false};
  overRows(out, 3, [&](int64_t row, const int64_t* coord, float* buf) {
    // The index row this output row reads, and the vector component when vectors run across rows.
    int64_t idxRow = 0, comp = 0, base = 0, mul = pL * palette * vec;
    // When vectors run along an earlier axis, vec output rows read the same index row. For indices
    // [2, 5], vec 3 and axis 0 the output is [6, 5], and output row 4 takes component 1 from index
    // row 1.
    for (size_t d = 0; d + 1 < r; ++d) {
      int64_t c = coord[d];
      if (d == va) {
        comp = c % vec;
        c /= vec;
      }
      idxRow = idxRow * idxShape[d] + c;
    }
    // Finds where in table this row's first palette starts. Neighbouring blocks on the last axis
    // lie palette * vec floats apart and there are pL of them, hence the starting value of mul.
    for (size_t d = r - 1; d-- > 0;) {
      int64_t c = d == va ? coord[d] / vec : coord[d];
      base += c / (idxShape[d] / lut.dim(static_cast<int64_t>(d))) * mul;
      mul *= lut.dim(static_cast<int64_t>(d));
    }
    auto* idx = reinterpret_cast<int32_t*>(buf);
    readInts(indices, idxRow * idxL, idxL, idx);
    float* o = y + row * L;
    for (int64_t j = 0; j < idxL; ++j)
      if (idx[j] < 0 || idx[j] >= palette) bad = true;
    // The test comes before the lookups, so a bad index does not reach the table. The flag is
    // shared, so rows with good indices also stop once any thread has seen a bad one; after a
    // false return y may be partly written.
    if (bad) return;
    if (vecLast) {
      for (int64_t j = 0; j < idxL; ++j) {
        const float* e = table.data() + base + j / blockL * palette * vec + static_cast<int64_t>(idx[j]) * vec;
        for (int64_t c = 0; c < vec; ++c) o[j * vec + c] = e[c];
      }
    } else {
      for (int64_t j = 0; j < idxL; ++j)
        o[j] =
            table[static_cast<size_t>(base + j / blockL * palette * vec + static_cast<int64_t>(idx[j]) * vec + comp)];
    }
  });
  return !bad;
}

// An index of nbits bits is below 2^nbits, so no range test is needed as long as the lut holds
// that many entries.
void lutToDensePacked(const uint8_t* bits, int nbits, int64_t count, const Tensor& lut, float* y) {
  std::vector<float> table(static_cast<size_t>(lut.count()));
  for (int64_t k = 0; k < lut.count(); ++k) table[static_cast<size_t>(k)] = static_cast<float>(lut.at(k));
  overRuns(count, 2, [&](int64_t b, int64_t e, float*) {
    if (nbits == 8) {
      for (int64_t k = b; k < e; ++k) y[k] = table[bits[k]];
    } else {
      for (int64_t k = b; k < e; ++k) y[k] = table[field(bits, nbits, k)];
    }
  });
}

bool sparseToDense(const ElementSource& values, int64_t valueCount, const ElementSource& mask, bool packedMask,
                   int64_t count, float* y) {
  // Two passes over chunks: count the set elements of each, then place each chunk's values from
  // its running total.
  constexpr int64_t kChunk = 1 << 16;
  int64_t chunks = (count + kChunk - 1) / kChunk;
  std::vector<int64_t> start(static_cast<size_t>(chunks) + 1, 0);
  auto isSet = [&](int64_t k, const int32_t* run, int64_t b) {
    return packedMask ? ((static_cast<const uint8_t*>(mask.data)[k / 8] >> (k % 8)) & 1) != 0 : run[k - b] != 0;
  };
  auto overChunks = [&](auto&& fn) {
    parallelRange(chunks, kChunk * 2, [&](int64_t b, int64_t e) {
      thread_local std::vector<int32_t> run;
      run.resize(static_cast<size_t>(kChunk));
      for (int64_t c = b; c < e; ++c) {
        int64_t lo = c * kChunk, hi = std::min(count, lo + kChunk);
        if (!packedMask) readInts(mask, lo, hi - lo, run.data());
        fn(c, lo, hi, run.data());
      }
    });
  };
  overChunks([&](int64_t c, int64_t lo, int64_t hi, const int32_t* run) {
    int64_t n = 0;
    for (int64_t k = lo; k < hi; ++k) n += isSet(k, run, lo);
    // Each chunk writes its count one slot further on, so the running sum below turns the slots
    // into start positions: counts 3, 0, 5 become 0, 3, 3, 8. Chunks have separate slots and need
    // no lock.
    start[static_cast<size_t>(c) + 1] = n;
  });
  for (size_t c = 0; c < static_cast<size_t>(chunks); ++c) start[c + 1] += start[c];
  // Tested before the second pass, so a refusal leaves y untouched and no chunk reads beyond the
  // values. Surplus values are accepted and ignored.
  if (start.back() > valueCount) return false;
  overChunks([&](int64_t c, int64_t lo, int64_t hi, const int32_t* run) {
    int64_t used = start[static_cast<size_t>(c)];
    for (int64_t k = lo; k < hi; ++k) {
      if (isSet(k, run, lo)) {
        readFloats(values, used++, 1, y + k);
      } else {
        y[k] = 0.0f;
      }
    }
  });
  return true;
}

}  // namespace platform::ml
