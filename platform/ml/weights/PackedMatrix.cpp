/*
 * Rearranges a K by N weight matrix into panels of kPanelCols columns stored row by row, and
 * decodes parts of panels to float32 on demand. pack() validates the source, picks a storage form,
 * lays out the decoding parameters to match, and then either gathers elements into data_ or keeps
 * a pointer into memory held by an owner. panel() reads both kinds, and unpackTransposed() and
 * unpack() are built on it. Columns are split into equal groups and a panel stays within one
 * group, so lanes past a group's end have no source column.
 */
#include "platform/ml/weights/PackedMatrix.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/ml/weights/BlobStorage.h"
#include "platform/ml/cpu/Parallel.h"
#include "platform/ml/MultiArray.h"
#include "platform/ml/weights/PanelDecode.h"

namespace platform::ml {

AlignedBytes::AlignedBytes(size_t bytes) : n_(bytes) {
  if (!bytes) return;
  // aligned_alloc requires a size that is a multiple of the alignment, so 100 bytes are allocated
  // as 128, while n_ keeps the 100.
  p_ = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
  if (!p_) throw std::bad_alloc();
}

AlignedBytes& AlignedBytes::operator=(AlignedBytes&& o) noexcept {
  std::swap(p_, o.p_);
  std::swap(n_, o.n_);
  return *this;
}

namespace {

bool isSubByte(ElemType t) {
  return t == ElemType::int4 || t == ElemType::uint1 || t == ElemType::uint2 || t == ElemType::uint3 ||
         t == ElemType::uint4 || t == ElemType::uint6;
}

// Integer element e of an integer source.
int32_t intAt(const void* data, ElemType t, int64_t e) {
  const auto* p = static_cast<const uint8_t*>(data);
  switch (t) {
    case ElemType::int8: return static_cast<int8_t>(p[e]);
    case ElemType::uint8: return p[e];
    case ElemType::int32: return static_cast<const int32_t*>(data)[e];
    default: {
      int bits = blobTypeBits(t);
      uint64_t bit = static_cast<uint64_t>(e) * static_cast<uint64_t>(bits);
      uint32_t v = 0;
      // Sub-byte fields may straddle two bytes (3 and 6 bits).
      for (int b = 0; b < bits; ++b, ++bit) v |= static_cast<uint32_t>((p[bit / 8] >> (bit % 8)) & 1u) << b;
      int32_t s = static_cast<int32_t>(v);
      if (t == ElemType::int4 && (v & 0x8u)) s -= 16;
      return s;
    }
  }
}

// Copies column n of the source into column j of a panel: dst[k * kPanelCols + j] for every k.
template <class T, class Read>
void gatherColumn(T* dst, int64_t K, Read read) {
  for (int64_t k = 0; k < K; ++k) dst[k * kPanelCols] = read(k);
}

std::atomic<int> gInPlace{-1};  // -1: not set, follow the environment

bool inPlaceDefault() {
  // The environment is read once, on the first call that needs it, and later changes to it have no
  // effect. An unset variable means on; only the exact text 0 means off.
  static const bool on = [] {
    const char* env = std::getenv("VANTREL_WEIGHTS_IN_PLACE");
    return !(env && std::string(env) == "0");
  }();
  return on;
}

}  // namespace

std::shared_ptr<PackedMatrix> PackedMatrix::pack(int64_t K, int64_t N, const MatrixSource& src,
                                                 const AffineParams* affine, const PaletteParams* palette,
                                                 int64_t groups) {
  if (K <= 0 || N <= 0) throw std::invalid_argument("packed matrix needs positive dimensions");
  if (groups <= 0 || N % groups) throw std::invalid_argument("columns do not divide into the groups");
  if (src.nDiv <= 0 || src.kDiv <= 0) throw std::invalid_argument("bad column or row divisor");
  auto m = std::make_shared<PackedMatrix>();
  m->K_ = K;
  m->N_ = N;
  m->groups_ = groups;
  // Each group is rounded up to whole panels on its own. If kPanelCols were 8, 20 columns in 2
  // groups would be 10 per group, 2 panels each and 4 in all, where rounding the full 20 would
  // give 3.
  m->panels_ = groups * ((N / groups + kPanelCols - 1) / kPanelCols);
  const int64_t P = m->panels_;
  const size_t elements = static_cast<size_t>(P * K * kPanelCols);
  ElemType t = src.type;
  bool isInt = t == ElemType::int8 || t == ElemType::uint8 || t == ElemType::int32 || isSubByte(t);
  if (t == ElemType::fp32 || t == ElemType::fp16) {
    if (affine || palette) throw std::invalid_argument("float weights take no decoding parameters");
    m->form_ = t == ElemType::fp32 ? Form::f32 : Form::f16;
  } else if (isInt && palette) {
    m->form_ = Form::index;
  } else if (isInt && affine) {
    bool isSigned = t == ElemType::int8 || t == ElemType::int4;
    if (t == ElemType::int32) {
      // int32 values have to be scanned to find which 8-bit form holds them. The signed test comes
      // first, so 0 to 127 becomes i8 and 0 to 200 becomes u8, while a mix such as -1 and 200 fits
      // neither and is refused.
      int32_t lo = 0, hi = 0;
      for (int64_t n = 0; n < N; ++n)
        for (int64_t k = 0; k < K; ++k) {
          int32_t v = intAt(src.data, t, n / src.nDiv * src.strideN + k / src.kDiv * src.strideK);
          lo = std::min(lo, v), hi = std::max(hi, v);
        }
      if (lo >= -128 && hi <= 127)
        isSigned = true;
      else if (lo >= 0 && hi <= 255)
        isSigned = false;
      else
        throw std::invalid_argument("quantized values do not fit 8 bits");
    }
    m->form_ = isSigned ? Form::i8 : Form::u8;
  } else {
    throw std::invalid_argument(std::string("weights of type ") + elemTypeName(t) + " need decoding parameters");
  }

  const AffineParams* ap = affine;
  const PaletteParams* pp = palette;
  if (ap && ap->perRow) {
    if (static_cast<int64_t>(ap->scale.size()) != K || (!ap->offset.empty() && ap->offset.size() != ap->scale.size()))
      throw std::invalid_argument("decoding parameters do not fit the matrix");
    // Row parameters are the same for every column, so they are stored once for the whole matrix,
    // one block per row, and panel() does not offset them by panel.
    m->perRow_ = true;
    m->kBlock_ = 1;
    m->kBlocks_ = K;
    m->scale_ = AlignedBytes(static_cast<size_t>(K) * 4);
    m->offset_ = AlignedBytes(static_cast<size_t>(K) * 4);
    std::copy(ap->scale.begin(), ap->scale.end(), m->scale_.as<float>());
    for (int64_t k = 0; k < K; ++k) m->offset_.as<float>()[k] = ap->offset.empty() ? 0.0f : ap->offset[k];
  } else if (ap || pp) {
    int64_t kBlock = ap ? ap->kBlock : pp->kBlock;
    if (kBlock <= 0 || kBlock > K) throw std::invalid_argument("bad decoding block");
    m->kBlock_ = kBlock;
    m->kBlocks_ = (K + kBlock - 1) / kBlock;
  }
  const int64_t kBlocks = m->kBlocks_;
  PackedMatrix& pm = *m;
  // Column of lane j of panel p, or -1 past the end of its group.
  const int64_t gp = P / groups, gc = N / groups;
  auto columnOf = [gp, gc](int64_t p, int64_t j) {
    // Splits p into a group and a panel within it. With kPanelCols taken as 8, gp 2 and gc 10,
    // panel 3 lane 1 has local 9 and is column 10 + 9 = 19, while lane 2 has local 10 and is
    // empty.
    int64_t local = p % gp * kPanelCols + j;
    return local < gc ? p / gp * gc + local : int64_t{-1};
  };
  if (ap && !ap->perRow) {
    if (static_cast<int64_t>(ap->scale.size()) != N * kBlocks ||
        (!ap->offset.empty() && ap->offset.size() != ap->scale.size()))
      throw std::invalid_argument("decoding parameters do not fit the matrix");
    m->scale_ = AlignedBytes(static_cast<size_t>(P * kBlocks * kPanelCols) * 4);
    m->offset_ = AlignedBytes(static_cast<size_t>(P * kBlocks * kPanelCols) * 4);
    float* s = m->scale_.as<float>();
    float* o = m->offset_.as<float>();
    parallelRange(P, kBlocks * kPanelCols, [&](int64_t b, int64_t e) {
      for (int64_t p = b; p < e; ++p)
        for (int64_t kb = 0; kb < kBlocks; ++kb)
          for (int64_t j = 0; j < kPanelCols; ++j) {
            int64_t n = columnOf(p, j);
            size_t at = static_cast<size_t>((p * kBlocks + kb) * kPanelCols + j);
            // Has no meaning when n is -1, so both uses below test n first. The source runs column
            // by column; the target interleaves the lanes, which puts the parameters that one
            // panel row needs side by side.
            size_t from = static_cast<size_t>(n * kBlocks + kb);
            s[at] = n >= 0 ? ap->scale[from] : 0.0f;
            o[at] = n >= 0 && !ap->offset.empty() ? ap->offset[from] : 0.0f;
          }
    });
  }
  if (pp) {
    if (pp->entries < 1 || pp->entries > 256 || pp->vec < 1 ||
        static_cast<int64_t>(pp->values.size()) != N * kBlocks * pp->vec * pp->entries)
      throw std::invalid_argument("palette does not fit the matrix");
    m->entries_ = pp->entries;
    m->vec_ = pp->vec;
    const int64_t E = pp->entries, V = pp->vec;
    m->palette_ = AlignedBytes(static_cast<size_t>(P * kBlocks * V * E * kPanelCols) * 4);
    float* v = m->palette_.as<float>();
    parallelRange(P, kBlocks * V * E * kPanelCols, [&](int64_t b, int64_t e) {
      for (int64_t p = b; p < e; ++p)
        for (int64_t kv = 0; kv < kBlocks * V; ++kv)
          for (int64_t x = 0; x < E; ++x)
            for (int64_t j = 0; j < kPanelCols; ++j) {
              int64_t n = columnOf(p, j);
              // Ordered by panel, block and vector component, entry, then lane, so that panel()
              // finds entry x for lane j at x * kPanelCols + j.
              v[((p * kBlocks * V + kv) * E + x) * kPanelCols + j] =
                  n >= 0 ? pp->values[static_cast<size_t>((n * kBlocks * V + kv) * E + x)] : 0.0f;
            }
    });
  }

  size_t elemBytes = m->form_ == Form::f32 ? 4 : m->form_ == Form::f16 ? 2 : 1;
  // Columns that lie contiguous in memory that stays mapped are read where they are: the panel
  // decoder transposes them as it widens them, so nothing is copied.
  bool stored8 = t == ElemType::int8 || t == ElemType::uint8;
  bool contiguous = src.strideK == 1 && src.nDiv == 1 && src.kDiv == 1 && src.strideN >= K;
  // In-place data is later read through typed pointers, which need the element's natural
  // alignment; a misaligned source is copied instead.
  bool aligned = reinterpret_cast<uintptr_t>(src.data) % elemBytes == 0;
  // Without an owner nothing ties the memory's lifetime to the matrix, so it is copied. Sub-byte
  // and int32 sources are copied too, as they are not stored one byte an element. The setting is
  // consulted only at this point: changing it later leaves existing matrices as they are.
  if (src.owner && weightsInPlace() && contiguous && aligned &&
      (m->form_ == Form::f32 || m->form_ == Form::f16 || ((m->form_ == Form::i8 || m->form_ == Form::u8) && stored8))) {
    m->base_ = static_cast<const uint8_t*>(src.data);
    m->strideN_ = src.strideN;
    // Sharing ownership keeps the memory alive as long as the matrix. data_ stays empty, and a set
    // base_ is what makes panel() read in place.
    m->owner_ = src.owner;
    return m;
  }
  m->data_ = AlignedBytes(elements * elemBytes);
  // One panel per chunk; every panel is a strided gather of kPanelCols columns of the source.
  std::atomic<bool> badIndex{false};
  parallelRange(P, K * kPanelCols * 2, [&](int64_t b, int64_t e) {
    for (int64_t p = b; p < e; ++p) {
      for (int64_t j = 0; j < kPanelCols; ++j) {
        int64_t n = columnOf(p, j);
        bool live = n >= 0;
        // The divisors repeat source elements: with nDiv 2, columns 0 and 1 read the same source
        // column, and kDiv does the same for rows.
        int64_t base = live ? n / src.nDiv * src.strideN : 0, sk = src.strideK, kd = src.kDiv;
        size_t off = static_cast<size_t>(p * K * kPanelCols + j);
        switch (pm.form_) {
          case Form::f32: {
            float* d = pm.data_.as<float>() + off;
            // Through memcpy: a float32 blob need not be aligned to 4 bytes in a weights file.
            const auto* s = static_cast<const uint8_t*>(src.data) + 4 * base;
            if (live)
              gatherColumn(d, K, [&](int64_t k) {
                float f;
                std::memcpy(&f, s + 4 * (k / kd * sk), 4);
                return f;
              });
            else
              gatherColumn(d, K, [](int64_t) { return 0.0f; });
            break;
          }
          case Form::f16: {
            uint16_t* d = pm.data_.as<uint16_t>() + off;
            const auto* s = static_cast<const uint8_t*>(src.data) + 2 * base;
            if (live)
              gatherColumn(d, K, [&](int64_t k) {
                uint16_t h;
                std::memcpy(&h, s + 2 * (k / kd) * sk, 2);
                return h;
              });
            else
              gatherColumn(d, K, [](int64_t) { return uint16_t{0}; });
            break;
          }
          case Form::i8:
          case Form::u8:
          case Form::index: {
            uint8_t* d = pm.data_.as<uint8_t>() + off;
            if (!live) {
              // In index form, 0 passes the range test below because a palette has at least one
              // entry, and the palette lanes past a group's end hold zeros, so empty lanes decode
              // to 0.
              gatherColumn(d, K, [](int64_t) { return uint8_t{0}; });
            } else if (t == ElemType::int8 || t == ElemType::uint8) {
              const auto* s = static_cast<const uint8_t*>(src.data) + base;
              gatherColumn(d, K, [&](int64_t k) { return s[k / kd * sk]; });
            } else {
              gatherColumn(d, K, [&](int64_t k) {
                // Keeps the low 8 bits: an int4 of -3 is stored as 0xFD, which the signed form
                // reads back as -3.
                return static_cast<uint8_t>(static_cast<uint32_t>(intAt(src.data, t, base + k / kd * sk)) & 0xffu);
              });
            }
            break;
          }
        }
      }
      if (pm.form_ == Form::index) {
        // Indices are checked once here, so decoding never reads outside a palette.
        const uint8_t* d = pm.data_.as<uint8_t>() + p * K * kPanelCols;
        for (int64_t k = 0; k < K * kPanelCols; ++k)
          if (d[k] >= pm.entries_) badIndex = true;
      }
    }
  });
  if (badIndex) throw std::invalid_argument("palette index out of range");
  return m;
}

size_t PackedMatrix::bytes() const { return data_.size() + scale_.size() + offset_.size() + palette_.size(); }

size_t PackedMatrix::mappedBytes() const {
  if (!base_) return 0;
  size_t elemBytes = form_ == Form::f32 ? 4 : form_ == Form::f16 ? 2 : 1;
  // Spans from the first element to the last, including gaps between columns: K = 8, N = 3 and a
  // stride of 10 give 28 elements, or 56 bytes for f16.
  return static_cast<size_t>((N_ - 1) * strideN_ + K_) * elemBytes;
}

void setWeightsInPlace(bool on) { gInPlace = on ? 1 : 0; }

bool weightsInPlace() {
  int v = gInPlace.load(std::memory_order_relaxed);
  return v < 0 ? inPlaceDefault() : v != 0;
}

// Gives rows k0 to k0 + kc - 1 of panel p as floats, kPanelCols to a row; k0 + kc must not exceed
// K_. Callers must use the returned pointer: packed f32 data is returned where it lies with
// scratch untouched, while the other forms and in-place weights fill scratch, which needs room for
// kc * kPanelCols floats.
const float* PackedMatrix::panel(int64_t p, int64_t k0, int64_t kc, float* scratch) const {
  panel::AffineRow r{scale_.as<float>(), offset_.as<float>(), perRow_, kBlock_};
  if (!perRow_ && (form_ == Form::i8 || form_ == Form::u8)) {
    r.scale += p * kBlocks_ * kPanelCols;
    r.offset += p * kBlocks_ * kPanelCols;
  }
  if (base_) {
    // Columns first .. first + live - 1 of the panel's group, each K elements from its start.
    const int64_t gp = panels_ / groups_, gc = N_ / groups_;
    const int64_t local = p % gp * kPanelCols, first = p / gp * gc + local;
    // The last panel of a group may have fewer columns than lanes. The missing ones point at
    // panel::zeros(), so the decoders get kPanelCols column pointers in every case.
    const int64_t live = std::min(kPanelCols, gc - local);
    for (int64_t c = 0; c < kc; c += kPanelDepth) {
      const int64_t rows = std::min(kPanelDepth, kc - c);
      const size_t at = static_cast<size_t>(first * strideN_ + k0 + c);
      float* d = scratch + c * kPanelCols;
      if (form_ == Form::f32) {
        const float* cols[kPanelCols];
        const auto* base = reinterpret_cast<const float*>(base_) + at;
        for (int64_t j = 0; j < kPanelCols; ++j)
          cols[j] = j < live ? base + j * strideN_ : static_cast<const float*>(panel::zeros());
        panel::columnsFloat(cols, rows, d);
      } else if (form_ == Form::f16) {
        const uint16_t* cols[kPanelCols];
        const auto* base = reinterpret_cast<const uint16_t*>(base_) + at;
        for (int64_t j = 0; j < kPanelCols; ++j)
          cols[j] = j < live ? base + j * strideN_ : static_cast<const uint16_t*>(panel::zeros());
        panel::columnsHalf(cols, rows, d);
      } else {
        const uint8_t* cols[kPanelCols];
        for (int64_t j = 0; j < kPanelCols; ++j)
          cols[j] = j < live ? base_ + at + j * strideN_ : static_cast<const uint8_t*>(panel::zeros());
        // Gets the row counted from the top of the matrix, since r has been moved to the panel's
        // parameters but not to a row.
        panel::columnsAffine(cols, form_ == Form::i8, k0 + c, rows, r, d);
      }
    }
    return scratch;
  }
  const size_t off = static_cast<size_t>((p * K_ + k0) * kPanelCols);
  const int64_t count = kc * kPanelCols;
  switch (form_) {
    case Form::f32: return data_.as<float>() + off;
    case Form::f16: panel::packedHalf(data_.as<uint16_t>() + off, count, scratch); return scratch;
    case Form::i8:
    case Form::u8:
      panel::packedAffine(data_.as<uint8_t>() + off, form_ == Form::i8, k0, kc, r, scratch);
      return scratch;
    case Form::index: {
      const uint8_t* q = data_.as<uint8_t>() + off;
      const float* pal = palette_.as<float>() + p * kBlocks_ * vec_ * entries_ * kPanelCols;
      for (int64_t k = 0; k < kc; ++k) {
        // Picks the value table by the row's block and its position within a vector: with kBlock_
        // 4 and vec_ 2, row 5 gives 1 * 2 + 1, table 3 counting from 0.
        const float* pk = pal + ((k0 + k) / kBlock_ * vec_ + (k0 + k) % vec_) * entries_ * kPanelCols;
        const uint8_t* row = q + k * kPanelCols;
        float* d = scratch + k * kPanelCols;
        for (int64_t j = 0; j < kPanelCols; ++j) d[j] = pk[row[j] * kPanelCols + j];
      }
      return scratch;
    }
  }
  return scratch;
}

std::vector<float> PackedMatrix::unpack() const {
  std::vector<float> t(static_cast<size_t>(K_ * N_)), out(t.size());
  unpackTransposed(t.data());
  for (int64_t n = 0; n < N_; ++n)
    for (int64_t k = 0; k < K_; ++k) out[static_cast<size_t>(k * N_ + n)] = t[static_cast<size_t>(n * K_ + k)];
  return out;
}

void PackedMatrix::unpackTransposed(float* out) const {
  const int64_t gp = groupPanels(), gc = groupCols();
  parallelRange(panels_, K_ * kPanelCols * 2, [&](int64_t b, int64_t e) {
    alignas(64) static thread_local float scratch[kPanelDepth * kPanelCols];
    for (int64_t p = b; p < e; ++p)
      for (int64_t k0 = 0; k0 < K_; k0 += kPanelDepth) {
        int64_t kc = std::min(kPanelDepth, K_ - k0);
        // The result may point into data_ rather than scratch, so the copy below reads only
        // through d.
        const float* d = panel(p, k0, kc, scratch);
        for (int64_t j = 0; j < kPanelCols; ++j) {
          int64_t local = p % gp * kPanelCols + j;
          // Later lanes lie past the group's end as well. Panels cover separate columns, so
          // threads write separate parts of out.
          if (local >= gc) break;
          float* col = out + (p / gp * gc + local) * K_ + k0;
          for (int64_t k = 0; k < kc; ++k) col[k] = d[k * kPanelCols + j];
        }
      }
  });
}

}  // namespace platform::ml
