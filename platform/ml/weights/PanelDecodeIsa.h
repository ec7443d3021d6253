#pragma once
// Internal to the panel decoders: what every path shares (the element-at-a-time forms, which
// also finish the vector paths' tails) and one table of decoders per path.
#include <cstdint>

#include "platform/ml/weights/PanelDecode.h"

namespace platform::ml::panel {

// float16 to float32 for every 16-bit pattern.
const float* halfTable();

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

template <class Q>
inline void packedAffinePortable(const Q* q, int64_t k0, int64_t kc, const AffineRow& r, float* dst) {
  for (int64_t k = 0; k < kc; ++k) {
    const Q* row = q + k * kPanelCols;
    float* d = dst + k * kPanelCols;
    for (int64_t j = 0; j < kPanelCols; ++j) d[j] = (static_cast<float>(row[j]) - r.o(k0 + k, j)) * r.s(k0 + k, j);
  }
}

// Rows [from, kc) one element at a time: the tail of a tile, and the whole of the portable path.
template <class Q>
inline void columnsAffineRows(const uint8_t* const* cols, int64_t from, int64_t kc, int64_t k0, const AffineRow& r,
                              float* dst) {
  for (int64_t k = from; k < kc; ++k) {
    float* d = dst + k * kPanelCols;
    for (int64_t j = 0; j < kPanelCols; ++j)
      d[j] = (static_cast<float>(static_cast<Q>(cols[j][k])) - r.o(k0 + k, j)) * r.s(k0 + k, j);
  }
}

inline void columnsHalfRows(const uint16_t* const* cols, int64_t from, int64_t kc, float* dst) {
  const float* table = halfTable();
  for (int64_t k = from; k < kc; ++k) {
    float* d = dst + k * kPanelCols;
    for (int64_t j = 0; j < kPanelCols; ++j) d[j] = table[cols[j][k]];
  }
}

inline void columnsFloatRows(const float* const* cols, int64_t from, int64_t kc, float* dst) {
  for (int64_t k = from; k < kc; ++k) {
    float* d = dst + k * kPanelCols;
    for (int64_t j = 0; j < kPanelCols; ++j) d[j] = cols[j][k];
  }
}

// One path's decoders; PanelDecode.h says what each does.
struct Paths {
  void (*packedHalf)(const uint16_t* src, int64_t count, float* dst);
  void (*packedAffine)(const uint8_t* q, bool isSigned, int64_t k0, int64_t kc, const AffineRow& r, float* dst);
  void (*columnsFloat)(const float* const* cols, int64_t kc, float* dst);
  void (*columnsHalf)(const uint16_t* const* cols, int64_t kc, float* dst);
  void (*columnsAffine)(const uint8_t* const* cols, bool isSigned, int64_t k0, int64_t kc, const AffineRow& r,
                        float* dst);
};

extern const Paths kPortable;
#if defined(__x86_64__)
extern const Paths kAvx2;
extern const Paths kAvx512;
// The AVX-512 path's float columns too: the panel rows are 32 floats, written as 8-float quarters
// either way.
void columnsFloatAvx2(const float* const* cols, int64_t kc, float* dst);
#endif

}  // namespace platform::ml::panel
