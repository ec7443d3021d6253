#include "platform/ml/weights/PanelDecode.h"

#include <immintrin.h>

#include <vector>

#include "platform/ml/MultiArray.h"

namespace platform::ml::panel {

namespace {

const float* halfTable() {
  static const std::vector<float> table = [] {
    std::vector<float> v(65536);
    for (uint32_t h = 0; h < 65536; ++h) v[h] = halfToFloat(static_cast<uint16_t>(h));
    return v;
  }();
  return table.data();
}

// The scales of a block of rows apply to kBlock consecutive rows, so the decoders look them up
// once a block (a 64-bit division per row cost more than the rest of the decode).
class BlockCursor {
 public:
  explicit BlockCursor(const AffineRow& r) : r_(r) {}
  // Offset of row k's [kPanelCols] scales and offsets; k grows from call to call.
  int64_t at(int64_t k) {
    if (r_.perRow) return 0;
    if (k >= next_) {
      int64_t b = k / r_.kBlock;
      at_ = b * kPanelCols;
      next_ = (b + 1) * r_.kBlock;
    }
    return at_;
  }

 private:
  const AffineRow& r_;
  int64_t at_ = 0, next_ = 0;
};

// The same offsets for rows first .. first + 15, with one division when blocks are 16 rows or longer.
inline void blockOffsets(const AffineRow& r, int64_t first, int64_t at[16]) {
  const int64_t b = first / r.kBlock, edge = (b + 1) * r.kBlock - first;
  for (int t = 0; t < 16; ++t) at[t] = (r.kBlock >= 16 ? b + (t >= edge) : (first + t) / r.kBlock) * kPanelCols;
}

// The masked (zeroing) forms of the conversions keep GCC from warning about the undefined
// pass-through operand of the plain ones.
__attribute__((target("avx512f"))) void packedHalfAvx512(const uint16_t* src, int64_t count, float* dst) {
  for (int64_t k = 0; k < count; k += 16)
    _mm512_store_ps(dst + k,
                    _mm512_maskz_cvtph_ps(0xffff, _mm256_load_si256(reinterpret_cast<const __m256i*>(src + k))));
}

__attribute__((target("avx2,f16c"))) void packedHalfAvx2(const uint16_t* src, int64_t count, float* dst) {
  for (int64_t k = 0; k < count; k += 8)
    _mm256_store_ps(dst + k, _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(src + k))));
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

template <bool Signed>
__attribute__((target("avx2"))) void packedAffineAvx2(const uint8_t* q, int64_t k0, int64_t kc, const AffineRow& r,
                                                      float* dst) {
  BlockCursor block(r);
  for (int64_t k = 0; k < kc; ++k) {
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
      __m256 v = _mm256_sub_ps(_mm256_cvtepi32_ps(wide), o);
      _mm256_store_ps(dst + k * kPanelCols + 8 * h, _mm256_mul_ps(v, s));
    }
  }
}

template <class Q>
void packedAffinePortable(const Q* q, int64_t k0, int64_t kc, const AffineRow& r, float* dst) {
  for (int64_t k = 0; k < kc; ++k) {
    const Q* row = q + k * kPanelCols;
    float* d = dst + k * kPanelCols;
    for (int64_t j = 0; j < kPanelCols; ++j) d[j] = (static_cast<float>(row[j]) - r.o(k0 + k, j)) * r.s(k0 + k, j);
  }
}

// In-register transposes (SSE2, so every path inlines them). Each round interleaves neighbouring
// registers at twice the previous width; afterwards register i holds, in column order, the row
// whose index is i with its bits reversed.
constexpr int kRows16[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
constexpr int kRows8[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// r[j]: 16 bytes of column j -> r[i]: row kRows16[i] of the 16 columns.
inline void transposeBytes(__m128i r[16]) {
  __m128i t[16];
  for (int i = 0; i < 8; ++i) {
    t[i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
    t[i + 8] = _mm_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm_unpacklo_epi16(t[2 * i], t[2 * i + 1]);
    r[i + 8] = _mm_unpackhi_epi16(t[2 * i], t[2 * i + 1]);
  }
  for (int i = 0; i < 8; ++i) {
    t[i] = _mm_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[i + 8] = _mm_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm_unpacklo_epi64(t[2 * i], t[2 * i + 1]);
    r[i + 8] = _mm_unpackhi_epi64(t[2 * i], t[2 * i + 1]);
  }
}

// r[j]: 8 halves of column j -> r[i]: row kRows8[i] of the 8 columns.
inline void transposeWords(__m128i r[8]) {
  __m128i t[8];
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
    t[i + 4] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm_unpacklo_epi32(t[2 * i], t[2 * i + 1]);
    r[i + 4] = _mm_unpackhi_epi32(t[2 * i], t[2 * i + 1]);
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm_unpacklo_epi64(r[2 * i], r[2 * i + 1]);
    t[i + 4] = _mm_unpackhi_epi64(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 8; ++i) r[i] = t[i];
}

inline __m128i loadColumn(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Rows [from, kc) one element at a time: the tail of a tile, and the whole of the portable path.
template <class Q>
void columnsAffineRows(const uint8_t* const* cols, int64_t from, int64_t kc, int64_t k0, const AffineRow& r,
                       float* dst) {
  for (int64_t k = from; k < kc; ++k) {
    float* d = dst + k * kPanelCols;
    for (int64_t j = 0; j < kPanelCols; ++j)
      d[j] = (static_cast<float>(static_cast<Q>(cols[j][k])) - r.o(k0 + k, j)) * r.s(k0 + k, j);
  }
}

void columnsHalfRows(const uint16_t* const* cols, int64_t from, int64_t kc, float* dst) {
  const float* table = halfTable();
  for (int64_t k = from; k < kc; ++k) {
    float* d = dst + k * kPanelCols;
    for (int64_t j = 0; j < kPanelCols; ++j) d[j] = table[cols[j][k]];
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
    int64_t base[64];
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

bool hasAvx512bw() {
  static const bool has = __builtin_cpu_supports("avx512bw");
  return has;
}

template <bool Signed>
__attribute__((target("avx512f"))) void columnsAffineAvx512(const uint8_t* const* cols, int64_t k0, int64_t kc,
                                                            const AffineRow& r, float* dst) {
  int64_t k = hasAvx512bw() ? columnsAffine64<Signed>(cols, k0, kc, r, dst) : 0;
  for (; k + 16 <= kc; k += 16) {
    int64_t base[16];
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

template <bool Signed>
__attribute__((target("avx2"))) void columnsAffineAvx2(const uint8_t* const* cols, int64_t k0, int64_t kc,
                                                       const AffineRow& r, float* dst) {
  int64_t k = 0;
  for (; k + 16 <= kc; k += 16) {
    int64_t base[16];
    if (!r.perRow) blockOffsets(r, k0 + k, base);
    for (int h = 0; h < 2; ++h) {
      __m128i t[16];
      for (int j = 0; j < 16; ++j) t[j] = loadColumn(cols[16 * h + j] + k);
      transposeBytes(t);
      for (int i = 0; i < 16; ++i) {
        int64_t row = k + kRows16[i];
        for (int q = 0; q < 2; ++q) {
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
  int64_t k = hasAvx512bw() ? columnsHalf32(cols, kc, dst) : 0;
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
    s[a] = _mm256_shuffle_ps(t[a], t[a + 2], _MM_SHUFFLE(1, 0, 1, 0));
    s[a + 1] = _mm256_shuffle_ps(t[a], t[a + 2], _MM_SHUFFLE(3, 2, 3, 2));
    s[a + 2] = _mm256_shuffle_ps(t[a + 1], t[a + 3], _MM_SHUFFLE(1, 0, 1, 0));
    s[a + 3] = _mm256_shuffle_ps(t[a + 1], t[a + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  // s[i] (i < 4): row i of columns 0-3 and row i + 4 of them; s[i + 4] the same for columns 4-7.
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2f128_ps(s[i], s[i + 4], 0x20);
    r[i + 4] = _mm256_permute2f128_ps(s[i], s[i + 4], 0x31);
  }
}

void columnsFloatRows(const float* const* cols, int64_t from, int64_t kc, float* dst) {
  for (int64_t k = from; k < kc; ++k) {
    float* d = dst + k * kPanelCols;
    for (int64_t j = 0; j < kPanelCols; ++j) d[j] = cols[j][k];
  }
}

// Also the AVX-512 path's: the panel rows are 32 floats, written as 8-float quarters either way.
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

}  // namespace

void columnsFloat(const float* const* cols, int64_t kc, float* dst) {
  if (gemmUsesAvx512() || gemmUsesAvx2())
    columnsFloatAvx2(cols, kc, dst);
  else
    columnsFloatRows(cols, 0, kc, dst);
}

void packedHalf(const uint16_t* src, int64_t count, float* dst) {
  if (gemmUsesAvx512()) {
    packedHalfAvx512(src, count, dst);
  } else if (gemmUsesAvx2()) {
    packedHalfAvx2(src, count, dst);
  } else {
    const float* table = halfTable();
    for (int64_t k = 0; k < count; ++k) dst[k] = table[src[k]];
  }
}

void packedAffine(const uint8_t* q, bool isSigned, int64_t k0, int64_t kc, const AffineRow& r, float* dst) {
  if (gemmUsesAvx512()) {
    if (isSigned)
      packedAffineAvx512<true>(q, k0, kc, r, dst);
    else
      packedAffineAvx512<false>(q, k0, kc, r, dst);
  } else if (gemmUsesAvx2()) {
    if (isSigned)
      packedAffineAvx2<true>(q, k0, kc, r, dst);
    else
      packedAffineAvx2<false>(q, k0, kc, r, dst);
  } else if (isSigned) {
    packedAffinePortable(reinterpret_cast<const int8_t*>(q), k0, kc, r, dst);
  } else {
    packedAffinePortable(q, k0, kc, r, dst);
  }
}

void columnsHalf(const uint16_t* const* cols, int64_t kc, float* dst) {
  if (gemmUsesAvx512())
    columnsHalfAvx512(cols, kc, dst);
  else if (gemmUsesAvx2())
    columnsHalfAvx2(cols, kc, dst);
  else
    columnsHalfRows(cols, 0, kc, dst);
}

void columnsAffine(const uint8_t* const* cols, bool isSigned, int64_t k0, int64_t kc, const AffineRow& r, float* dst) {
  if (gemmUsesAvx512()) {
    if (isSigned)
      columnsAffineAvx512<true>(cols, k0, kc, r, dst);
    else
      columnsAffineAvx512<false>(cols, k0, kc, r, dst);
  } else if (gemmUsesAvx2()) {
    if (isSigned)
      columnsAffineAvx2<true>(cols, k0, kc, r, dst);
    else
      columnsAffineAvx2<false>(cols, k0, kc, r, dst);
  } else if (isSigned) {
    columnsAffineRows<int8_t>(cols, 0, kc, k0, r, dst);
  } else {
    columnsAffineRows<uint8_t>(cols, 0, kc, k0, r, dst);
  }
}

const void* zeros() {
  // Read as bytes, halves or floats: the widest element decides the length.
  alignas(64) static const float z[kPanelDepth] = {};
  return z;
}

}  // namespace platform::ml::panel
