// Reading a blob from arbitrary bytes either yields a tensor or a BlobError, never a read outside
// the buffer. The first 16 bytes choose the offset, the type and the shape.
#include <cstdint>
#include <cstring>

#include "platform/ml/weights/BlobStorage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  uint64_t offset;
  std::memcpy(&offset, data, 8);
  auto type = static_cast<platform::ml::ElemType>(data[8] % 18);
  platform::ml::Shape shape;
  for (int k = 0; k < data[9] % 4; ++k) shape.push_back(static_cast<int64_t>(data[10 + k]) * (data[14] % 3 ? 1 : 4096));
  try {
    auto t = platform::ml::BlobReader::readFrom(data + 16, size - 16, offset, type, shape);
    volatile double sink = 0;
    for (int64_t k = 0; k < t.count(); ++k) sink = sink + t.at(k);
  } catch (const platform::ml::BlobError&) {
  } catch (const std::length_error&) {}
  return 0;
}
