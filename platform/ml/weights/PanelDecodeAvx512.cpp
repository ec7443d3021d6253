// The AVX-512 path of the panel decoders (AVX-512F, with AVX-512BW where the processor has it).
#include <immintrin.h>

#include "platform/ml/cpu/Isa.h"
#include "platform/ml/weights/PanelDecodeIsa.h"
#include "platform/ml/weights/PanelTranspose.h"

namespace platform::ml::panel {

namespace {

// The masked (zeroing) forms of the conversions keep GCC from warning about the undefined
// pass-through operand of the plain ones.
__attribute__((target("avx512f"))) void packedHalfAvx512(const uint16_t* src, int64_t count, float* dst) {
  for (int64_t k = 0; k < count; k += 16)
    _mm512_store_ps(dst + k,
                    _mm512_maskz_cvtph_ps(0xffff, _mm256_load_si256(reinterpret_cast<const __m256i*>(src + k))));
}

template <bool Signed>
__attribute__((target("avx512f"))) void packedAffineAvx512(const uint8_t* q, int64_t k0, int64_t kc, const AffineRow& r,
                                                           float* dst) {
  BlockCursor block(r);
  for (int64_t k = 0; k < kc; ++k) {
    int64_t row = k0 + k, base = block.at(row);
    const uint8_t* src = q + k * kPanelCols;
    for (int h = 0; h < 2; ++h) {
      __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(src + 16 * h));
      __m512i wide = Signed ? _mm512_maskz_cvtepi8_epi32(0xffff, bytes) : _mm512_maskz_cvtepu8_epi32(0xffff, bytes);
      __m512 s, o;
      if (r.perRow) {
        s = _mm512_set1_ps(r.scale[row]);
        o = _mm512_set1_ps(r.offset[row]);
      } else {
        int64_t at = base + 16 * h;
        s = _mm512_load_ps(r.scale + at);
        o = _mm512_load_ps(r.offset + at);
      }
      __m512 v = _mm512_sub_ps(_mm512_maskz_cvtepi32_ps(0xffff, wide), o);
      _mm512_store_ps(dst + k * kPanelCols + 16 * h, _mm512_mul_ps(v, s));
    }
  }
}

// Row `row` of columns 16h .. 16h + 15, their bytes in `bytes`; `base`: its block's scale offset.
template <bool Signed>
__attribute__((target("avx512f"))) inline void affineRow16(__m128i bytes, int64_t row, int h, int64_t base, int64_t k0,
                                                           const AffineRow& r, float* dst) {
  __m512i wide = Signed ? _mm512_maskz_cvtepi8_epi32(0xffff, bytes) : _mm512_maskz_cvtepu8_epi32(0xffff, bytes);
  __m512 s, o;
  if (r.perRow) {
    s = _mm512_set1_ps(r.scale[k0 + row]);
    o = _mm512_set1_ps(r.offset[k0 + row]);
  } else {
    s = _mm512_load_ps(r.scale + base + 16 * h);
    o = _mm512_load_ps(r.offset + base + 16 * h);
  }
  __m512 v = _mm512_sub_ps(_mm512_maskz_cvtepi32_ps(0xffff, wide), o);
  _mm512_store_ps(dst + row * kPanelCols + 16 * h, _mm512_mul_ps(v, s));
}

// (The masked forms, as above, keep GCC quiet about pass-through operands.) With byte shuffles on whole 512-bit
// registers, one pass transposes four 16 x 16 blocks (64 rows of each column in one load): a quarter of the shuffles,
// which bound the decode.
__attribute__((target("avx512f,avx512bw"))) inline void transposeBytes4(__m512i r[16]) {
  __m512i t[16];
  for (int i = 0; i < 8; ++i) {
    t[i] = _mm512_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
    t[i + 8] = _mm512_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm512_unpacklo_epi16(t[2 * i], t[2 * i + 1]);
    r[i + 8] = _mm512_unpackhi_epi16(t[2 * i], t[2 * i + 1]);
  }
  for (int i = 0; i < 8; ++i) {
    t[i] = _mm512_maskz_unpacklo_epi32(0xffff, r[2 * i], r[2 * i + 1]);
    t[i + 8] = _mm512_maskz_unpackhi_epi32(0xffff, r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm512_maskz_unpacklo_epi64(0xff, t[2 * i], t[2 * i + 1]);
    r[i + 8] = _mm512_maskz_unpackhi_epi64(0xff, t[2 * i], t[2 * i + 1]);
  }
}

// Rows [0, kc) in steps of 64; returns the first row left.
template <bool Signed>
__attribute__((target("avx512f,avx512bw"))) int64_t columnsAffine64(const uint8_t* const* cols, int64_t k0, int64_t kc,
                                                                    const AffineRow& r, float* dst) {
  int64_t k = 0;
  for (; k + 64 <= kc; k += 64) {
    int64_t base[64]{};  // unread when every row has its own scale
    if (!r.perRow)
      for (int q = 0; q < 4; ++q) blockOffsets(r, k0 + k + 16 * q, base + 16 * q);
    for (int h = 0; h < 2; ++h) {
      __m512i z[16];
      for (int j = 0; j < 16; ++j) z[j] = _mm512_loadu_si512(cols[16 * h + j] + k);
      transposeBytes4(z);
      // Lane q of register i: row 16q + kRows16[i] of the 16 columns.
      for (int i = 0; i < 16; ++i) {
        const int64_t a = kRows16[i];
        affineRow16<Signed>(_mm512_maskz_extracti32x4_epi32(0xf, z[i], 0), k + a, h, base[a], k0, r, dst);
        affineRow16<Signed>(_mm512_maskz_extracti32x4_epi32(0xf, z[i], 1), k + 16 + a, h, base[16 + a], k0, r, dst);
        affineRow16<Signed>(_mm512_maskz_extracti32x4_epi32(0xf, z[i], 2), k + 32 + a, h, base[32 + a], k0, r, dst);
        affineRow16<Signed>(_mm512_maskz_extracti32x4_epi32(0xf, z[i], 3), k + 48 + a, h, base[48 + a], k0, r, dst);
      }
    }
  }
  return k;
}

template <bool Signed>
__attribute__((target("avx512f"))) void columnsAffineAvx512(const uint8_t* const* cols, int64_t k0, int64_t kc,
                                                            const AffineRow& r, float* dst) {
  int64_t k = cpuFeatures().avx512bw ? columnsAffine64<Signed>(cols, k0, kc, r, dst) : 0;
  for (; k + 16 <= kc; k += 16) {
    int64_t base[16]{};  // unread when every row has its own scale
    if (!r.perRow) blockOffsets(r, k0 + k, base);
    for (int h = 0; h < 2; ++h) {
      __m128i t[16];
      for (int j = 0; j < 16; ++j) t[j] = loadColumn(cols[16 * h + j] + k);
      transposeBytes(t);
      for (int i = 0; i < 16; ++i) affineRow16<Signed>(t[i], k + kRows16[i], h, base[kRows16[i]], k0, r, dst);
    }
  }
  if (Signed)
    columnsAffineRows<int8_t>(cols, k, kc, k0, r, dst);
  else
    columnsAffineRows<uint8_t>(cols, k, kc, k0, r, dst);
}

// Four 8 x 8 word transposes at once, one per 128-bit lane.
__attribute__((target("avx512f,avx512bw"))) inline void transposeWords4(__m512i r[8]) {
  __m512i t[8];
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
    t[i + 4] = _mm512_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm512_maskz_unpacklo_epi32(0xffff, t[2 * i], t[2 * i + 1]);
    r[i + 4] = _mm512_maskz_unpackhi_epi32(0xffff, t[2 * i], t[2 * i + 1]);
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_maskz_unpacklo_epi64(0xff, r[2 * i], r[2 * i + 1]);
    t[i + 4] = _mm512_maskz_unpackhi_epi64(0xff, r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 8; ++i) r[i] = t[i];
}

// Row `row` of columns 16h .. 16h + 15 from its two halves' words.
__attribute__((target("avx512f"))) inline void halfRow16(__m128i lo, __m128i hi, int64_t row, int h, float* dst) {
  __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  _mm512_store_ps(dst + row * kPanelCols + 16 * h, _mm512_maskz_cvtph_ps(0xffff, both));
}

// Rows [0, kc) in steps of 32 (each column's 64 bytes in one load); returns the first row left.
__attribute__((target("avx512f,avx512bw"))) int64_t columnsHalf32(const uint16_t* const* cols, int64_t kc, float* dst) {
  int64_t k = 0;
  for (; k + 32 <= kc; k += 32)
    for (int h = 0; h < 2; ++h) {
      __m512i lo[8], hi[8];
      for (int j = 0; j < 8; ++j) {
        lo[j] = _mm512_loadu_si512(cols[16 * h + j] + k);
        hi[j] = _mm512_loadu_si512(cols[16 * h + 8 + j] + k);
      }
      transposeWords4(lo);
      transposeWords4(hi);
      // Lane q of register i: row 8q + kRows8[i].
      for (int i = 0; i < 8; ++i) {
        const int64_t a = k + kRows8[i];
        halfRow16(_mm512_maskz_extracti32x4_epi32(0xf, lo[i], 0), _mm512_maskz_extracti32x4_epi32(0xf, hi[i], 0), a, h,
                  dst);
        halfRow16(_mm512_maskz_extracti32x4_epi32(0xf, lo[i], 1), _mm512_maskz_extracti32x4_epi32(0xf, hi[i], 1), a + 8,
                  h, dst);
        halfRow16(_mm512_maskz_extracti32x4_epi32(0xf, lo[i], 2), _mm512_maskz_extracti32x4_epi32(0xf, hi[i], 2),
                  a + 16, h, dst);
        halfRow16(_mm512_maskz_extracti32x4_epi32(0xf, lo[i], 3), _mm512_maskz_extracti32x4_epi32(0xf, hi[i], 3),
                  a + 24, h, dst);
      }
    }
  return k;
}

__attribute__((target("avx512f"))) void columnsHalfAvx512(const uint16_t* const* cols, int64_t kc, float* dst) {
  int64_t k = cpuFeatures().avx512bw ? columnsHalf32(cols, kc, dst) : 0;
  for (; k + 8 <= kc; k += 8)
    for (int h = 0; h < 2; ++h) {
      __m128i lo[8], hi[8];
      for (int j = 0; j < 8; ++j) {
        lo[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cols[16 * h + j] + k));
        hi[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cols[16 * h + 8 + j] + k));
      }
      transposeWords(lo);
      transposeWords(hi);
      for (int i = 0; i < 8; ++i) halfRow16(lo[i], hi[i], k + kRows8[i], h, dst);
    }
  columnsHalfRows(cols, k, kc, dst);
}

void packedAffineAvx512Any(const uint8_t* q, bool isSigned, int64_t k0, int64_t kc, const AffineRow& r, float* dst) {
  if (isSigned)
    packedAffineAvx512<true>(q, k0, kc, r, dst);
  else
    packedAffineAvx512<false>(q, k0, kc, r, dst);
}

void columnsAffineAvx512Any(const uint8_t* const* cols, bool isSigned, int64_t k0, int64_t kc, const AffineRow& r,
                            float* dst) {
  if (isSigned)
    columnsAffineAvx512<true>(cols, k0, kc, r, dst);
  else
    columnsAffineAvx512<false>(cols, k0, kc, r, dst);
}

}  // namespace

const Paths kAvx512 = {packedHalfAvx512, packedAffineAvx512Any, columnsFloatAvx2, columnsHalfAvx512,
                       columnsAffineAvx512Any};

}  // namespace platform::ml::panel
