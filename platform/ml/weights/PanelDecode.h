#pragma once
// Decoders that turn rows [k0, k0 + kc) of one panel into kc x kPanelCols float32 (internal to
// PackedMatrix). The packed ones read the panel's own rows; the in-place ones read each column's
// contiguous run in the weights file and transpose it in registers. Each picks the AVX-512, AVX2
// or portable form to match the product kernel in use.
#include <cstdint>

#include "platform/ml/weights/PackedMatrix.h"

namespace platform::ml::panel {

// Scale and offset of row k0 + k: a column block's ([kBlocks][kPanelCols] from the panel's
// first), or one row's value in every lane.
struct AffineRow {
  const float* scale;
  const float* offset;
  bool perRow;
  int64_t kBlock;
  float s(int64_t k, int64_t j) const { return perRow ? scale[k] : scale[k / kBlock * kPanelCols + j]; }
  float o(int64_t k, int64_t j) const { return perRow ? offset[k] : offset[k / kBlock * kPanelCols + j]; }
};

// Packed panel rows (kc x kPanelCols stored elements from `src`).
void packedHalf(const uint16_t* src, int64_t count, float* dst);
void packedAffine(const uint8_t* q, bool isSigned, int64_t k0, int64_t kc, const AffineRow& r, float* dst);

// In place: column j's elements k0 .. k0 + kc - 1 at cols[j][0 .. kc) (kc <= kPanelDepth); a
// column past the matrix points at zeros().
void columnsFloat(const float* const* cols, int64_t kc, float* dst);
void columnsHalf(const uint16_t* const* cols, int64_t kc, float* dst);
void columnsAffine(const uint8_t* const* cols, bool isSigned, int64_t k0, int64_t kc, const AffineRow& r, float* dst);
// kPanelDepth zero elements of up to four bytes, for columns past the matrix.
const void* zeros();

}  // namespace platform::ml::panel
