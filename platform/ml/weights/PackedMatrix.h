#pragma once
// Constant right-hand operands of matrix products (linear, matmul and convolution weights), read
// by the product kernel as panels of kPanelCols columns. Weights keep their stored precision
// (float16, 8-bit integers with scales and offsets, palette indices); the product turns one block
// of a panel at a time into float32 in a per-thread buffer, so a weight costs its stored size in
// memory instead of four bytes an element. They are packed once at load into private panels, each
// K rows of kPanelCols contiguous elements; or, unless switched off (setWeightsInPlace), float32,
// float16 and 8-bit weights whose columns lie contiguous are read where they lie in the mapped
// weights file, transposed into the panel as it is decoded, so their pages are clean file pages
// that every process loading the bundle shares. Products of a few rows on float32 weights read in
// place skip the panels and take dot products down the stored columns (RowProduct.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/ml/tensor/Tensor.h"

namespace platform::ml {

constexpr int64_t kPanelCols = 32;    // columns of B per packed panel
constexpr int64_t kPanelDepth = 256;  // rows of B turned into float32 at a time

// 64-byte aligned bytes, never copied.
class AlignedBytes {
 public:
  AlignedBytes() = default;
  explicit AlignedBytes(size_t bytes);
  ~AlignedBytes() { std::free(p_); }
  AlignedBytes(AlignedBytes&& o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr, o.n_ = 0; }
  AlignedBytes& operator=(AlignedBytes&& o) noexcept;
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;
  template <class T>
  T* as() {
    return static_cast<T*>(p_);
  }
  template <class T>
  const T* as() const {
    return static_cast<const T*>(p_);
  }
  size_t size() const { return n_; }

 private:
  void* p_ = nullptr;
  size_t n_ = 0;
};

// Where element B(k, n) of a stored matrix lies: element number (n / nDiv) * strideN +
// (k / kDiv) * strideK of `data`, read as `type` (fp32 given as floats; fp16; 8-bit and sub-byte
// integers as stored in a weights file, sub-byte ones least significant bits first). A divisor
// above 1 lets that many neighbouring columns or rows share an element (the index of a vector
// palette entry).
struct MatrixSource {
  const void* data = nullptr;
  ElemType type = ElemType::fp32;
  int64_t strideN = 0, strideK = 0;
  int64_t nDiv = 1, kDiv = 1;
  // What keeps `data` alive (a mapped weights file), or null when it lives only during pack().
  // With an owner and weightsInPlace(), float32, float16 and 8-bit affine sources whose columns
  // are contiguous (strideK 1, strideN >= K, no divisors) are read in place: the matrix keeps the
  // owner instead of a copy.
  std::shared_ptr<const void> owner = nullptr;
};

// Affine decoding B = scale * (q - offset). Per column: one scale and offset per column and block
// of kBlock rows, scale[n * kBlocks + kb]. Per row (perRow): one per row k, scale[k], shared by
// every column (a per-input-channel scale). An empty offset means zero.
struct AffineParams {
  int64_t kBlock = 0;
  bool perRow = false;
  std::vector<float> scale, offset;
};

// Palette decoding B = palette[(n * kBlocks + kb) * vec + k % vec][q] with `entries` values per
// palette: vec > 1 gives each of vec neighbouring rows its own component of a vector entry.
struct PaletteParams {
  int64_t kBlock = 0;
  int64_t entries = 0;
  int64_t vec = 1;
  std::vector<float> values;  // [N * kBlocks * vec][entries]
};

class PackedMatrix {
 public:
  enum class Form : uint8_t { f32, f16, i8, u8, index };

  // B is K x N. Float32 and float16 sources keep their precision; 8-bit and smaller integers need
  // affine or palette parameters. With groups > 1 the columns form that many equal groups (a
  // grouped convolution's output channels), each packed into panels of its own so a product can
  // read one group. Packing is split over the kernel pool. Throws std::invalid_argument on a
  // source this layout cannot hold.
  static std::shared_ptr<PackedMatrix> pack(int64_t K, int64_t N, const MatrixSource& src,
                                            const AffineParams* affine = nullptr,
                                            const PaletteParams* palette = nullptr, int64_t groups = 1);

  int64_t rows() const { return K_; }
  int64_t cols() const { return N_; }
  int64_t groups() const { return groups_; }
  int64_t groupCols() const { return N_ / groups_; }
  int64_t groupPanels() const { return panels_ / groups_; }
  int64_t panels() const { return panels_; }
  Form form() const { return form_; }
  // Bytes held in private memory, parameters included.
  size_t bytes() const;
  // Whether the weights are read in place from the source's owner, and how many bytes of it.
  bool inPlace() const { return base_ != nullptr; }
  size_t mappedBytes() const;
  // The stored bytes read in place (null when packed), so their pages are not dropped after load.
  const void* source() const { return base_; }
  // Float32 read in place: column n of `group` (n < groupCols()) is K floats at
  // storedColumns(group) + n * columnStride(); null otherwise.
  const float* storedColumns(int64_t group = 0) const {
    if (!base_ || form_ != Form::f32) return nullptr;
    return reinterpret_cast<const float*>(base_) + group * groupCols() * strideN_;
  }
  int64_t columnStride() const { return strideN_; }

  // Rows [k0, k0 + kc) of panel p as kc x kPanelCols floats (columns past N are zero), written to
  // `scratch` (kc * kPanelCols floats) unless the panel is float32 already; returns where they are.
  const float* panel(int64_t p, int64_t k0, int64_t kc, float* scratch) const;

  // The whole matrix as float32, row-major K x N (for tests and the unpacked paths).
  std::vector<float> unpack() const;
  // The same, written to `out` as N x K (column n's K values contiguous: a convolution weight in
  // its stored layout), split over the kernel pool.
  void unpackTransposed(float* out) const;

 private:
  int64_t K_ = 0, N_ = 0, panels_ = 0, groups_ = 1;
  Form form_ = Form::f32;
  AlignedBytes data_;  // [panels][K][kPanelCols] elements, empty when read in place
  // In place: column n's K elements start at base_ + n * strideN_ elements.
  const uint8_t* base_ = nullptr;
  int64_t strideN_ = 0;
  std::shared_ptr<const void> owner_;
  int64_t kBlock_ = 0, kBlocks_ = 0;
  // Affine: per panel, block and column: [panels][kBlocks][kPanelCols]; per row: [K].
  bool perRow_ = false;
  AlignedBytes scale_, offset_;
  // Palette: [panels][kBlocks][vec][entries][kPanelCols].
  int64_t entries_ = 0, vec_ = 1;
  AlignedBytes palette_;
};

// Whether pack() reads weights in place when the source allows it: on unless the environment
// sets VANTREL_WEIGHTS_IN_PLACE=0 (read once), or as set here. Reading in place shares the
// weights' memory between processes but costs a transpose per panel block on every product.
void setWeightsInPlace(bool on);
bool weightsInPlace();

}  // namespace platform::ml
