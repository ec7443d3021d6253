/*
 * Loads one array from a .npy file into a MultiArray and saves one back. Reading moves strictly
 * forward through the stream: magic and version, header length, the header's dictionary text, then
 * the elements, each stage relying on the one before. The dictionary is searched as text rather
 * than parsed. Elements are copied in the byte order they have in memory, so both directions count
 * on a little-endian host.
 */
#include "platform/ml/Npy.h"

#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace platform::ml {

namespace {

// Being noreturn, it lets readNpy leave `type` unassigned on the branch that ends here.
[[noreturn]] void bad(const std::string& path, const std::string& why) {
  throw MultiArrayError("cannot read " + path + ": " + why);
}

// Finds the quoted key, then the colon after it, and returns the value's text: a string without
// its quotes, a tuple with its parentheses, anything else up to the next comma or brace. A missing
// key or an unclosed value gives an empty string.
std::string field(const std::string& header, const std::string& key) {
  auto at = header.find("'" + key + "'");
  if (at == std::string::npos) return {};
  auto colon = header.find(':', at);
  if (colon == std::string::npos) return {};
  size_t b = header.find_first_not_of(' ', colon + 1);
  if (b == std::string::npos) return {};
  if (header[b] == '\'') {
    auto e = header.find('\'', b + 1);
    return e == std::string::npos ? std::string() : header.substr(b + 1, e - b - 1);
  }
  if (header[b] == '(') {
    auto e = header.find(')', b);
    return e == std::string::npos ? std::string() : header.substr(b, e - b + 1);
  }
  auto e = header.find_first_of(",}", b);
  return header.substr(b, e - b);
}

}  // namespace

MultiArray readNpy(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) bad(path, "cannot open");
  char magic[8];
  if (!f.read(magic, 8) || std::memcmp(magic, "\x93NUMPY", 6) != 0) bad(path, "not a .npy file");
  uint32_t hlen = 0;
  if (magic[6] == 1) {
    uint8_t b[2];
    if (!f.read(reinterpret_cast<char*>(b), 2)) bad(path, "truncated header");
    hlen = static_cast<uint32_t>(b[0] | (b[1] << 8));
  } else if (magic[6] == 2 || magic[6] == 3) {
    uint8_t b[4];
    if (!f.read(reinterpret_cast<char*>(b), 4)) bad(path, "truncated header");
    hlen = static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
  } else {
    bad(path, "unsupported format version");
  }
  // Checked before the allocation, since a corrupt 32-bit length could ask for up to 4 GB.
  if (hlen > (1u << 20)) bad(path, "header too large");
  std::string header(hlen, '\0');
  if (!f.read(header.data(), hlen)) bad(path, "truncated header");
  std::string descr = field(header, "descr"), order = field(header, "fortran_order"),
              shapeText = field(header, "shape");
  if (order.find("True") != std::string::npos) bad(path, "Fortran order is not supported");
  if (shapeText.empty()) bad(path, "no shape");
  std::vector<int64_t> shape;
  // Without its parentheses "(5,)" becomes "5," and yields one dimension; "()" yields none.
  std::string inner = shapeText.substr(1, shapeText.size() - 2);
  std::stringstream ss(inner);
  std::string part;
  while (std::getline(ss, part, ',')) {
    if (part.find_first_not_of(' ') == std::string::npos) continue;
    long long d = std::stoll(part);
    if (d < 0 || d > (1ll << 40)) bad(path, "bad dimension");
    shape.push_back(d);
  }
  // The first character is the byte order. Big-endian '>' is refused because nothing below swaps
  // bytes.
  if (descr.size() < 3 || (descr[0] != '<' && descr[0] != '|' && descr[0] != '='))
    bad(path, "unsupported dtype " + descr);
  char kind = descr[1];
  int size = std::stoi(descr.substr(2));
  DataType type;
  if (kind == 'f' && size == 2)
    type = DataType::float16;
  else if (kind == 'f' && size == 4)
    type = DataType::float32;
  else if (kind == 'f' && size == 8)
    type = DataType::float64;
  else if ((kind == 'i' || kind == 'u' || kind == 'b') && (size == 1 || size == 2 || size == 4 || size == 8))
    type = DataType::int32;
  else
    bad(path, "unsupported dtype " + descr);
  MultiArray a(shape, type);
  int64_t n = a.count();
  std::vector<char> raw(static_cast<size_t>(n) * static_cast<size_t>(size));
  if (!f.read(raw.data(), static_cast<std::streamsize>(raw.size()))) bad(path, "truncated data");
  if (type != DataType::int32 || size == 4) {
    // A raw copy into int32 would turn 3000000000 negative, so uint32 goes through setValue as a
    // double, which holds each uint32 exactly.
    if (kind == 'u' && size == 4) {
      for (int64_t k = 0; k < n; ++k) {
        uint32_t v;
        std::memcpy(&v, raw.data() + 4 * k, 4);
        a.setValue(k, static_cast<double>(v));
      }
    } else {
      // The file's elements are as wide as the array's here, and the new array is packed, so one
      // copy fills it.
      std::memcpy(a.data(), raw.data(), raw.size());
    }
    return a;
  }
  for (int64_t k = 0; k < n; ++k) {
    const char* p = raw.data() + k * size;
    double v = 0;
    // Bools take the unsigned path, like uint8.
    if (size == 1)
      v = kind == 'i' ? static_cast<int8_t>(*p) : static_cast<uint8_t>(*p);
    else if (size == 2) {
      if (kind == 'i') {
        int16_t x;
        std::memcpy(&x, p, 2);
        v = x;
      } else {
        uint16_t x;
        std::memcpy(&x, p, 2);
        v = x;
      }
    } else {
      if (kind == 'i') {
        int64_t x;
        std::memcpy(&x, p, 8);
        v = static_cast<double>(x);
      } else {
        uint64_t x;
        std::memcpy(&x, p, 8);
        v = static_cast<double>(x);
      }
    }
    a.setValue(k, v);
  }
  return a;
}

void writeNpy(const std::string& path, const MultiArray& array) {
  const char* descr = "<f4";
  switch (array.dataType()) {
    case DataType::float16: descr = "<f2"; break;
    case DataType::float32: descr = "<f4"; break;
    case DataType::float64: descr = "<f8"; break;
    case DataType::int32: descr = "<i4"; break;
  }
  // A single dimension needs a trailing comma, "(5,)", to be a Python tuple.
  std::string shape = "(";
  for (size_t k = 0; k < array.shape().size(); ++k)
    shape += std::to_string(array.shape()[k]) +
             (array.shape().size() == 1 ? "," : (k + 1 < array.shape().size() ? ", " : ""));
  shape += ")";
  std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  // Pads so that the elements start at a multiple of 64 bytes. Shape (2, 3) of float32 gives 59
  // characters: total is 70, 58 spaces are added, and the data starts at 128.
  size_t total = 10 + header.size() + 1;
  header += std::string((64 - total % 64) % 64, ' ') + "\n";
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw MultiArrayError("cannot write " + path);
  // The length is explicit because the version ends in a zero byte.
  f.write("\x93NUMPY\x01\x00", 8);
  uint16_t hl = static_cast<uint16_t>(header.size());
  char b[2] = {static_cast<char>(hl & 0xff), static_cast<char>(hl >> 8)};
  f.write(b, 2);
  f.write(header.data(), static_cast<std::streamsize>(header.size()));
  // This copy shares storage; strided input gets a fresh packed array instead, leaving the
  // caller's untouched.
  MultiArray packed = array;
  if (!array.isContiguous()) {
    packed = MultiArray(array.shape(), array.dataType());
    for (int64_t k = 0; k < array.count(); ++k) packed.setValue(k, array.value(k));
  }
  f.write(static_cast<const char*>(packed.data()),
          static_cast<std::streamsize>(packed.count() * static_cast<int64_t>(elementSize(packed.dataType()))));
  if (!f) throw MultiArrayError("cannot write " + path);
}

}  // namespace platform::ml
