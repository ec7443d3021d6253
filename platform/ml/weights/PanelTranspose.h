#pragma once
// Internal to the x86-64 panel decoders: in-register transposes of 16 x 16 bytes and 8 x 8
// 16-bit words. SSE2, which every x86-64 processor has, so both vector paths inline them.
#include <immintrin.h>

#include <cstdint>

namespace platform::ml::panel {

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

}  // namespace platform::ml::panel
