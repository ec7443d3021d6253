// A listing page of arbitrary bytes (with an arbitrary Link header) yields files or one of the
// listing's errors, never a crash, a path that leaves the model folder, or log text that could
// end or forge a line. The first byte splits the input into the Link header and the body.
#include <algorithm>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/models/HFTreeLister.h"
#include "engine/models/ModelRegistry.h"
#include "platform/text/Escape.h"

namespace {

bool leavesFolder(const std::string& path) {
  if (path.empty() || path.front() == '/') return true;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (path.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0) return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool configured = [] {
    corva::ModelRegistry::setBaseURL("http://hub.test");
    return true;
  }();
  (void)configured;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = std::min<size_t>(data[0], input.size());
  const std::string link = input.substr(0, split), body = input.substr(split);

  const std::string shown = platform::text::outsideText(input);
  for (unsigned char c : shown)
    if (c < 0x20 || c == 0x7f) __builtin_trap();

  int pages = 0;
  auto fetch = [&](const std::string&) {
    corva::HFTreeLister::Page page;
    page.response.statusCode = 200;
    // The first page is the input; later pages (folders, next links) are empty, so it ends.
    page.data = pages++ == 0 ? body : "[]";
    if (pages == 1 && !link.empty()) page.response.headers.add("Link", link);
    return page;
  };
  try {
    auto files = corva::HFTreeLister::listTree("Org/repo", "main", "", {}, fetch);
    for (const auto& f : files)
      if (leavesFolder(f.path)) __builtin_trap();
  } catch (const corva::DownloadError&) {
  } catch (const nlohmann::json::exception&) {}
  return 0;
}
