// Any text either parses or fails with ParseError; what parses prints to text that parses again
// into the same program text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ml/mil/MilText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto program = platform::ml::mil::parse(text);
    std::string printed = platform::ml::mil::print(program);
    auto again = platform::ml::mil::parse(printed);
    if (platform::ml::mil::print(again) != printed) std::abort();
  } catch (const platform::ml::mil::ParseError&) {}
  return 0;
}
