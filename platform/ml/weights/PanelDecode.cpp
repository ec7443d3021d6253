/*
 * Sends each panel decode to one of up to three function tables (portable, AVX2, AVX-512), picked
 * by activeIsa() on every call, and owns two read-only tables: the float16 lookup and the zero
 * column. The choice costs one indirect call per block of rows, not per element. The portable
 * column decoders are the row-range helpers run from row 0; the AVX2 path runs the same helpers on
 * the rows left over from its vector loop.
 */
#include "platform/ml/weights/PanelDecode.h"

#include <vector>

#include "platform/ml/MultiArray.h"
#include "platform/ml/cpu/Isa.h"
#include "platform/ml/weights/PanelDecodeIsa.h"

namespace platform::ml::panel {

// Holds one float for each 16-bit pattern (256 KiB), so any stored half is a valid index. The
// table is built on the first call, and C++ makes that initialisation thread-safe.
const float* halfTable() {
  static const std::vector<float> table = [] {
    std::vector<float> v(65536);
    for (uint32_t h = 0; h < 65536; ++h) v[h] = halfToFloat(static_cast<uint16_t>(h));
    return v;
  }();
  return table.data();
}

namespace {

void packedHalfPortable(const uint16_t* src, int64_t count, float* dst) {
  const float* table = halfTable();
  for (int64_t k = 0; k < count; ++k) dst[k] = table[src[k]];
}

void packedAffineAny(const uint8_t* q, bool isSigned, int64_t k0, int64_t kc, const AffineRow& r, float* dst) {
  if (isSigned)
    packedAffinePortable(reinterpret_cast<const int8_t*>(q), k0, kc, r, dst);
  else
    packedAffinePortable(q, k0, kc, r, dst);
}

void columnsFloatPortable(const float* const* cols, int64_t kc, float* dst) { columnsFloatRows(cols, 0, kc, dst); }

void columnsHalfPortable(const uint16_t* const* cols, int64_t kc, float* dst) { columnsHalfRows(cols, 0, kc, dst); }

// cols already point at row k0, so the helper walks rows 0 to kc and uses k0 only to find the
// scale and offset.
void columnsAffineAny(const uint8_t* const* cols, bool isSigned, int64_t k0, int64_t kc, const AffineRow& r,
                      float* dst) {
  if (isSigned)
    columnsAffineRows<int8_t>(cols, 0, kc, k0, r, dst);
  else
    columnsAffineRows<uint8_t>(cols, 0, kc, k0, r, dst);
}

// The entries must stay in the numeric order of activeIsa()'s values, which index them directly.
// Elsewhere than x86-64, each entry is the portable table.
const Paths& paths() {
#if defined(__x86_64__)
  static constexpr const Paths* kTable[kIsaCount] = {&kPortable, &kAvx2, &kAvx512};
#else
  static constexpr const Paths* kTable[kIsaCount] = {&kPortable, &kPortable, &kPortable};
#endif
  return *kTable[static_cast<int>(activeIsa())];
}

}  // namespace

const Paths kPortable = {packedHalfPortable, packedAffineAny, columnsFloatPortable, columnsHalfPortable,
                         columnsAffineAny};

void columnsFloat(const float* const* cols, int64_t kc, float* dst) { paths().columnsFloat(cols, kc, dst); }

void packedHalf(const uint16_t* src, int64_t count, float* dst) { paths().packedHalf(src, count, dst); }

void packedAffine(const uint8_t* q, bool isSigned, int64_t k0, int64_t kc, const AffineRow& r, float* dst) {
  paths().packedAffine(q, isSigned, k0, kc, r, dst);
}

void columnsHalf(const uint16_t* const* cols, int64_t kc, float* dst) { paths().columnsHalf(cols, kc, dst); }

void columnsAffine(const uint8_t* const* cols, bool isSigned, int64_t k0, int64_t kc, const AffineRow& r, float* dst) {
  paths().columnsAffine(cols, isSigned, k0, kc, r, dst);
}

// Covers kc up to kPanelDepth: 256 floats are 1024 bytes, of which a byte column reads the first
// 256.
const void* zeros() {
  // Read as bytes, halves or floats: the widest element decides the length.
  alignas(64) static const float z[kPanelDepth] = {};
  return z;
}

}  // namespace platform::ml::panel
