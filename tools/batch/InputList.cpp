#include "tools/batch/InputList.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vantrel::batch {

namespace {

// Leaves room for ".json", the temporary suffixes and the digest within NAME_MAX (255).
constexpr size_t maxNameBytes = 200;

// Keeps the upper 32 bits of the hash as eight hex digits, the shift running from 60 down to 32.
// With the "-" before it a digest adds nine bytes.
std::string digest(const std::string& text) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 8; ++i) s += hex[(h >> (60 - 4 * i)) & 0xf];
  return s;
}

// Length of the UTF-8 character at s[i], or 0 when the bytes there are not one.
size_t utf8Length(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xc0) != 0x80) return 0;
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((c == 0xe0 && b(i + 1) < 0xa0) || (c == 0xed && b(i + 1) >= 0xa0) || (c == 0xf0 && b(i + 1) < 0x90) ||
      (c == 0xf4 && b(i + 1) >= 0x90))
    return 0;
  return n;
}

}  // namespace

bool isUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8Length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// Control characters and bytes that are not UTF-8 become "_", so a name can be written in the
// index exactly; names that meet after that get a digest of their paths.
std::string sanitize(const std::string& name) {
  std::string s;
  for (size_t i = 0; i < name.size();) {
    const auto u = static_cast<unsigned char>(name[i]);
    const size_t n = utf8Length(name, i);
    if (n == 0 || u < 0x20 || u == 0x7f) {
      s += '_';
      i += n == 0 ? 1 : n;
    } else {
      s.append(name, i, n);
      i += n;
    }
  }
  if (!s.empty() && s[0] == '.') s[0] = '_';
  if (s.empty()) s = "_";
  return s;
}

// Cuts at a UTF-8 character boundary.
std::string shorten(const std::string& s, size_t bytes) {
  if (s.size() <= bytes) return s;
  // s[n] is the first byte to be dropped. While it is a continuation byte the cut moves back, so a
  // split character goes as a whole.
  size_t n = bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  return s.substr(0, n);
}

// The last `count` components of `p` joined with "__".
std::string tail(const fs::path& p, size_t count) {
  std::vector<std::string> parts;
  for (const auto& c : p) {
    if (c != "/") parts.push_back(c.string());
  }
  size_t from = parts.size() > count ? parts.size() - count : 0;
  std::string s;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!s.empty()) s += "__";
    s += parts[i];
  }
  return s;
}

size_t depth(const fs::path& p) {
  size_t n = 0;
  for (const auto& c : p) n += c != "/";
  return n;
}

}  // namespace

std::vector<fs::path> readList(const fs::path& list) {
  std::ifstream in(list, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the list " + list.string() + ": " + std::strerror(errno));
  std::vector<fs::path> inputs;
  std::set<fs::path> seen;
  std::string line;
  const fs::path cwd = fs::current_path();
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // A path ends at a NUL for every system call: the rest of the line would be silently lost.
    if (line.find('\0') != std::string::npos)
      throw std::runtime_error("the list " + list.string() + " has a NUL byte on line " + std::to_string(number) +
                               ", which no path can hold");
    fs::path p = fs::path(line);
    if (p.is_relative()) p = cwd / p;
    p = p.lexically_normal();
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
    if (seen.insert(p).second) inputs.push_back(p);
  }
  if (in.bad()) throw std::runtime_error("cannot read the list " + list.string() + ": " + std::strerror(errno));
  return inputs;
}

std::vector<std::string> resultNames(const std::vector<fs::path>& inputs) {
  std::map<std::string, std::vector<size_t>> byBase;
  for (size_t i = 0; i < inputs.size(); ++i) byBase[inputs[i].filename().string()].push_back(i);

  std::vector<std::string> names(inputs.size());
  for (const auto& [base, members] : byBase) {
    if (members.size() == 1) {
      names[members[0]] = sanitize(base);
      continue;
    }
    size_t longest = 0;
    for (size_t m : members) longest = std::max(longest, depth(inputs[m]));
    for (size_t count = 2;; ++count) {
      std::set<std::string> distinct;
      for (size_t m : members) distinct.insert(tail(inputs[m], count));
      if (distinct.size() == members.size() || count >= longest) {
        for (size_t m : members) names[m] = sanitize(tail(inputs[m], count));
        break;
      }
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() > maxNameBytes)
      names[i] = shorten(names[i], maxNameBytes - 9) + "-" + digest(inputs[i].string());
  }
  // Joining and sanitising can still make two names meet; the digest settles it. A masks folder
  // must not take the index's name either, nor a result's: the masks folder of "clip.json" is
  // the result file of "clip" (and their working names meet too).
  std::map<std::string, int> uses;
  for (const auto& n : names) ++uses[n];
  for (size_t i = 0; i < names.size(); ++i) {
    if (uses[names[i]] > 1 || names[i] == "index.jsonl") names[i] += "-" + digest(inputs[i].string());
  }
  for (bool changed = true; changed;) {
    changed = false;
    std::set<std::string> taken(names.begin(), names.end());
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& n = names[i];
      if (n.size() > 5 && n.ends_with(".json") && taken.count(n.substr(0, n.size() - 5))) {
        names[i] += "-" + digest(inputs[i].string());
        changed = true;
      }
    }
  }
  return names;
}

std::vector<Input> shardInputs(const std::vector<fs::path>& inputs, const Shard& shard) {
  std::vector<std::string> names = resultNames(inputs);
  std::vector<Input> mine;
  // Index 1 of 3 over eight inputs takes positions 1, 4 and 7. The count must be at least 1 for
  // the loop to advance.
  for (size_t i = shard.index; i < inputs.size(); i += shard.count) mine.push_back({inputs[i], names[i]});
  return mine;
}

}  // namespace vantrel::batch
