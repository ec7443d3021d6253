// The AVX2 path of the panel decoders (AVX2, with F16C for float16).
#include <immintrin.h>

#include "platform/ml/weights/PanelDecodeIsa.h"
#include "platform/ml/weights/PanelTranspose.h"

namespace platform::ml::panel {

namespace {

// count is in elements and must be a multiple of 8, since each step converts eight. Loads and
// stores are the aligned kind: src needs 16-byte and dst 32-byte alignment.
__attribute__((target("avx2,f16c"))) void packedHalfAvx2(const uint16_t* src, int64_t count, float* dst) {
  for (int64_t k = 0; k < count; k += 8)
    _mm256_store_ps(dst + k, _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(src + k))));
}

template <bool Signed>
__attribute__((target("avx2"))) void packedAffineAvx2(const uint8_t* q, int64_t k0, int64_t kc, const AffineRow& r,
                                                      float* dst) {
  // For per-column scales, base is the index of the row's block in the scale array. With kBlock
  // 64, row 130 lies in block 2, so base is 2 * 32 = 64 and h = 1 reads entries 72 to 79.
  BlockCursor block(r);
  for (int64_t k = 0; k < kc; ++k) {
    // q already starts at row k0, so the elements are indexed by k, but scales and offsets by the
    // absolute row.
    int64_t row = k0 + k, base = block.at(row);
    const uint8_t* src = q + k * kPanelCols;
    for (int h = 0; h < 4; ++h) {
      __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 8 * h));
      __m256i wide = Signed ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes);
      __m256 s, o;
      if (r.perRow) {
        s = _mm256_set1_ps(r.scale[row]);
        o = _mm256_set1_ps(r.offset[row]);
      } else {
        int64_t at = base + 8 * h;
        s = _mm256_load_ps(r.scale + at);
        o = _mm256_load_ps(r.offset + at);
      }
      // The offset is subtracted in float, after widening, so it need not be an integer. A stored
      // 130 with offset 128 and scale 0.5 gives 1.0.
      __m256 v = _mm256_sub_ps(_mm256_cvtepi32_ps(wide), o);
      _mm256_store_ps(dst + k * kPanelCols + 8 * h, _mm256_mul_ps(v, s));
    }
  }
}

// Works on tiles of 16 rows by 16 columns, two tiles side by side filling the 32 panel columns.
// With kc = 40, two rounds cover rows 0 to 31 and the scalar helper finishes the last 8.
template <bool Signed>
__attribute__((target("avx2"))) void columnsAffineAvx2(const uint8_t* const* cols, int64_t k0, int64_t kc,
                                                       const AffineRow& r, float* dst) {
  int64_t k = 0;
  for (; k + 16 <= kc; k += 16) {
    int64_t base[16]{};  // unread when every row has its own scale
    // Each of the 16 rows gets its own base because a tile may straddle a scale block. With kBlock
    // 24 and a tile starting at absolute row 16, the first eight rows use base 0 and the rest base
    // 32.
    if (!r.perRow) blockOffsets(r, k0 + k, base);
    for (int h = 0; h < 2; ++h) {
      __m128i t[16];
      for (int j = 0; j < 16; ++j) t[j] = loadColumn(cols[16 * h + j] + k);
      transposeBytes(t);
      for (int i = 0; i < 16; ++i) {
        // The transpose does not leave rows in ascending order: t[i] holds tile row kRows16[i].
        // The destination row and the scale base must both go through this map, or values land in
        // the wrong row or take another row's scale.
        int64_t row = k + kRows16[i];
        for (int q = 0; q < 2; ++q) {
          // The widening reads only the low 8 bytes, so the second pass shifts columns 8 to 15 of
          // the tile down first.
          __m128i bytes = q ? _mm_srli_si128(t[i], 8) : t[i];
          __m256i wide = Signed ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes);
          int64_t lane = 16 * h + 8 * q;
          __m256 s, o;
          if (r.perRow) {
            s = _mm256_set1_ps(r.scale[k0 + row]);
            o = _mm256_set1_ps(r.offset[k0 + row]);
          } else {
            int64_t at = base[kRows16[i]] + lane;
            s = _mm256_load_ps(r.scale + at);
            o = _mm256_load_ps(r.offset + at);
          }
          __m256 v = _mm256_sub_ps(_mm256_cvtepi32_ps(wide), o);
          _mm256_store_ps(dst + row * kPanelCols + lane, _mm256_mul_ps(v, s));
        }
      }
    }
  }
  // Continues at the first row the tiles did not cover; when kc is a multiple of 16 the range is
  // empty. k0 is still passed, as k counts from the start of the columns.
  if (Signed)
    columnsAffineRows<int8_t>(cols, k, kc, k0, r, dst);
  else
    columnsAffineRows<uint8_t>(cols, k, kc, k0, r, dst);
}

// Transposes tiles of 8 by 8 halves while they are still 16 bits wide, then converts each row to
// floats. Column loads are unaligned because a column may start anywhere in the mapped file, while
// stores need dst 32-byte aligned. As with the byte tiles, kRows8 maps each register to its row.
__attribute__((target("avx2,f16c"))) void columnsHalfAvx2(const uint16_t* const* cols, int64_t kc, float* dst) {
  int64_t k = 0;
  for (; k + 8 <= kc; k += 8)
    for (int q = 0; q < 4; ++q) {
      __m128i t[8];
      for (int j = 0; j < 8; ++j) t[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cols[8 * q + j] + k));
      transposeWords(t);
      for (int i = 0; i < 8; ++i) _mm256_store_ps(dst + (k + kRows8[i]) * kPanelCols + 8 * q, _mm256_cvtph_ps(t[i]));
    }
  columnsHalfRows(cols, k, kc, dst);
}

// r[j]: 8 floats of column j -> r[i]: row i of the 8 columns.
__attribute__((target("avx2"))) inline void transposeFloats(__m256 r[8]) {
  __m256 t[8];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  // t[0]: c0c1 rows 0,1 | 4,5; t[1]: rows 2,3 | 6,7; t[2], t[3] the same for c2c3; ...
  __m256 s[8];
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    const int a = 4 * h;
    // Joins the low pairs of two registers, then the high pairs: t[0] and t[2] give row 0 of
    // columns 0 to 3 in s[0] and row 1 in s[1]. The upper 128-bit lane does the same for rows 4
    // and 5.
    s[a] = _mm256_shuffle_ps(t[a], t[a + 2], _MM_SHUFFLE(1, 0, 1, 0));
    s[a + 1] = _mm256_shuffle_ps(t[a], t[a + 2], _MM_SHUFFLE(3, 2, 3, 2));
    s[a + 2] = _mm256_shuffle_ps(t[a + 1], t[a + 3], _MM_SHUFFLE(1, 0, 1, 0));
    s[a + 3] = _mm256_shuffle_ps(t[a + 1], t[a + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  // s[i] (i < 4): row i of columns 0-3 and row i + 4 of them; s[i + 4] the same for columns 4-7.
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    // Shuffles within lanes cannot cross the 128-bit boundary, so this last step does: 0x20 pairs
    // the low lanes (rows 0 to 3) and 0x31 the high lanes (rows 4 to 7).
    r[i] = _mm256_permute2f128_ps(s[i], s[i + 4], 0x20);
    r[i + 4] = _mm256_permute2f128_ps(s[i], s[i + 4], 0x31);
  }
}

}  // namespace

// Needs no row map, since transposeFloats returns rows in order. With kc = 20, rows 0 to 15 go
// through the 8 by 8 tiles and rows 16 to 19 through the scalar helper.
__attribute__((target("avx2"))) void columnsFloatAvx2(const float* const* cols, int64_t kc, float* dst) {
  int64_t k = 0;
  for (; k + 8 <= kc; k += 8)
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      __m256 t[8];
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) t[j] = _mm256_loadu_ps(cols[8 * q + j] + k);
      transposeFloats(t);
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) _mm256_store_ps(dst + (k + i) * kPanelCols + 8 * q, t[i]);
    }
  columnsFloatRows(cols, k, kc, dst);
}

namespace {

// Tests the signedness once per call, so the chosen template instance has no such branch in its
// loops.
void packedAffineAvx2Any(const uint8_t* q, bool isSigned, int64_t k0, int64_t kc, const AffineRow& r, float* dst) {
  if (isSigned)
    packedAffineAvx2<true>(q, k0, kc, r, dst);
  else
    packedAffineAvx2<false>(q, k0, kc, r, dst);
}

void columnsAffineAvx2Any(const uint8_t* const* cols, bool isSigned, int64_t k0, int64_t kc, const AffineRow& r,
                          float* dst) {
  if (isSigned)
    columnsAffineAvx2<true>(cols, k0, kc, r, dst);
  else
    columnsAffineAvx2<false>(cols, k0, kc, r, dst);
}

}  // namespace

const Paths kAvx2 = {packedHalfAvx2, packedAffineAvx2Any, columnsFloatAvx2, columnsHalfAvx2, columnsAffineAvx2Any};

}  // namespace platform::ml::panel
