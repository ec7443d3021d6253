#pragma once
// The list of inputs, their result names, and the share of them one shard runs.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/batch/BatchOptions.h"

namespace vantrel::batch {

struct Input {
  std::filesystem::path path;  // absolute, lexically normal
  std::string name;            // result DIR/<name>.json (and DIR/<name>/ for masks)
};

// One path per line (a relative one against the working directory); empty lines are skipped, a
// carriage return before the line feed is dropped, a path listed twice is run once. Throws
// std::runtime_error naming the list when it cannot be read or a line holds a NUL byte.
std::vector<std::filesystem::path> readList(const std::filesystem::path& list);

// A name per input, unique within the list and stable for the same list: the file's own name when
// no other input shares it, else as many parent folders as tell them apart joined with "__"
// (2024__talk.wav). Control characters, bytes that are not UTF-8 and a leading dot become "_"; a
// name that is still shared, too long, the index's own, or another's plus ".json" (whose masks
// folder would be that result) gets a short digest of the whole path.
std::vector<std::string> resultNames(const std::vector<std::filesystem::path>& inputs);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool isUtf8(const std::string& text);

// The inputs of one shard, with their names (computed over the whole list, so every shard agrees).
std::vector<Input> shardInputs(const std::vector<std::filesystem::path>& inputs, const Shard& shard);

}  // namespace vantrel::batch
