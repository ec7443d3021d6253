/*
 * Gives each large product weight a text key built from where its bytes come from and how its
 * readers use it, then looks that key up in a process-wide map of packed matrices. identify
 * computes the keys, adopt swaps matches into a graph and prunes what they made needless, and
 * publish enters a finished plan's matrices. The map is shared between threads under one mutex.
 * Candidates carry value ids, so all three calls must see the same value numbering.
 */
#include "platform/ml/graph/SharedWeights.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/ml/weights/PackedMatrix.h"

namespace platform::ml::SharedWeights {

namespace {

// Smaller weights are cheaper to pack again than to key.
constexpr int64_t kMinElements = 4096;
// Inline parameters are keyed by content; larger inline tensors are not worth sharing through.
constexpr int64_t kMaxInlineElements = 1 << 16;

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
// Weak references, so the map never keeps a matrix alive: once its last holder lets go, lock() in
// adopt yields null and the entry counts as a miss. Hold registryMutex() while using the map.
std::map<std::string, std::weak_ptr<const PackedMatrix>>& registry() {
  static std::map<std::string, std::weak_ptr<const PackedMatrix>> r;
  return r;
}

// Refers to the graph without copying it and counts uses once, in the constructor, so the graph
// must outlive the Keyer and stay unchanged while keys are made.
class Keyer {
 public:
  explicit Keyer(const Graph& g) : g_(g), producer_(g.values.size(), -1), uses_(g.values.size(), 0) {
    const auto& nodes = g.body.nodes;
    for (size_t k = 0; k < nodes.size(); ++k) {
      for (int id : nodes[k].outputs) producer_[static_cast<size_t>(id)] = static_cast<int>(k);
      // A node reading a value twice is listed twice, as uses_ counts it twice; reads inside
      // nested blocks are counted in uses_ but not listed here.
      for (const auto& [arg, ids] : nodes[k].inputs)
        for (int id : ids) readers_[id].push_back(static_cast<int>(k));
    }
    countUses(g.body);
    for (int id : g.outputs) ++uses_[static_cast<size_t>(id)];
  }

  // The key of value `id` as a product weight, or nothing when it cannot be shared.
  std::optional<std::string> key(int id) {
    const Value& v = g_.values[static_cast<size_t>(id)];
    int64_t count = 1;
    for (int64_t d : v.shape) {
      if (d <= 0) return std::nullopt;
      count *= d;
    }
    // An unknown or empty dimension has already been refused above. 64x64 gives 4096 and goes on;
    // 63x64 gives 4032 and stops here.
    if (count < kMinElements) return std::nullopt;
    // A weight read by one top-level linear and once in a loop body has two uses but one listed
    // reader, so it gets no key. Being a block or graph output also adds a use without a reader.
    auto it = readers_.find(id);
    // Every read must be a top-level operation of this graph, so the readers below are all of them.
    if (it == readers_.end() || uses_[static_cast<size_t>(id)] != static_cast<int>(it->second.size()))
      return std::nullopt;
    std::string k;
    if (v.stored) {
      if (!stored(v, k)) return std::nullopt;
    } else {
      // Without stored bytes the weight must come from a top-level operation; a graph input has no
      // producer and is refused.
      int p = producer_[static_cast<size_t>(id)];
      if (p < 0) return std::nullopt;
      const Node& n = g_.body.nodes[static_cast<size_t>(p)];
      // rfind at position 0 is a prefix test. The single output matters to adopt, which drops the
      // whole node: a second output would lose its producer.
      if (n.op.rfind("constexpr_", 0) != 0 || !n.blocks.empty() || n.outputs.size() != 1) return std::nullopt;
      k = "C" + n.op + "(";
      for (const auto& [arg, ids] : n.inputs) {
        k += arg + "=";
        for (int in : ids)
          if (!constant(in, k)) return std::nullopt;
        k += ";";
      }
      k += ")";
    }
    k += typed(v);
    // The packed layout follows the operations that read it, so they are part of the key.
    for (int reader : it->second) {
      const Node& n = g_.body.nodes[static_cast<size_t>(reader)];
      if (!n.blocks.empty()) return std::nullopt;
      k += "|" + n.op + "[";
      for (const auto& [arg, ids] : n.inputs) {
        k += arg + "=";
        for (int in : ids) {
          // Value ids are numbered per graph and would never match across functions, so the weight
          // itself is written as "*" and other inputs by content or type. The "*" also records
          // which argument the weight feeds.
          const Value& x = g_.values[static_cast<size_t>(in)];
          if (in == id)
            k += "*";
          else if (!x.isConstant || !constant(in, k))
            k += std::string("v:") + elemTypeName(x.type);  // its length differs between functions
          k += ",";
        }
        k += ";";
      }
      k += "]";
    }
    return k;
  }

 private:
  void countUses(const Block& b) {
    for (int id : b.outputs) ++uses_[static_cast<size_t>(id)];
    for (const Node& n : b.nodes) {
      for (const auto& [arg, ids] : n.inputs)
        for (int id : ids) ++uses_[static_cast<size_t>(id)];
      for (const Block& inner : n.blocks) countUses(inner);
    }
  }

  static std::string typed(const Value& v) { return std::string(":") + elemTypeName(v.type) + shapeString(v.shape); }

  // Asks the file system once per path and caches the answer, failures included as an empty
  // identity. Device 8, inode 77, 4096 bytes, modified at 5 s and 6 ns gives "8:77:4096:5.6".
  // Nothing is appended to k on failure.
  bool stored(const Value& v, std::string& k) {
    if (v.stored->path.empty()) return false;
    auto f = files_.find(v.stored->path);
    if (f == files_.end()) {
      struct stat st {};
      std::string identity;
      if (::stat(v.stored->path.c_str(), &st) == 0)
        identity = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
                   ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
      f = files_.emplace(v.stored->path, identity).first;
    }
    if (f->second.empty()) return false;
    k += "S" + f->second + "@" + std::to_string(v.stored->offset) + typed(v);
    return true;
  }

  // Appends the key of a constant input; false when it has none.
  bool constant(int id, std::string& k) {
    // Each refusal happens before k is touched, so key() can fall back to the input's type without
    // leaving half a key behind.
    const Value& v = g_.values[static_cast<size_t>(id)];
    if (!v.isConstant || v.packed) return false;
    if (v.stored) return stored(v, k);
    const Tensor& t = v.constant;
    if (t.count() > kMaxInlineElements) return false;
    k += "I" + typed(v) + "{" + t.text;
    char exact[40];
    for (int64_t e = 0; e < t.count(); ++e) {
      std::snprintf(exact, sizeof exact, " %a", t.at(e));  // every bit, so different values never match
      k += exact;
    }
    k += "}";
    return true;
  }

  const Graph& g_;
  std::vector<int> producer_;
  std::vector<int> uses_;
  std::map<int, std::vector<int>> readers_;
  std::map<std::string, std::string> files_;  // path -> identity, empty when it cannot be read
};

}  // namespace

Candidates identify(const Graph& g) {
  Candidates c;
  Keyer keyer(g);
  for (size_t id = 0; id < g.values.size(); ++id) {
    const Value& v = g.values[id];
    // Inline constants get no key as weights; they only enter the keys of the weights they help to
    // make.
    if (v.packed || (v.isConstant && !v.stored)) continue;
    if (auto k = keyer.key(static_cast<int>(id))) c.keyed.emplace_back(static_cast<int>(id), std::move(*k));
  }
  return c;
}

size_t adopt(Graph& g, const Candidates& candidates) {
  std::vector<std::pair<int, std::shared_ptr<const PackedMatrix>>> found;
  {
    // The lock covers the lookup alone. found holds strong references, so a matrix cannot
    // disappear between here and its use below, even if the plan that packed it is destroyed.
    std::lock_guard lock(registryMutex());
    auto& r = registry();
    for (const auto& [id, key] : candidates.keyed) {
      auto it = r.find(key);
      if (it == r.end()) continue;
      if (auto p = it->second.lock()) found.emplace_back(id, std::move(p));
    }
  }
  if (found.empty()) return 0;
  std::vector<bool> dropped(g.body.nodes.size(), false);
  for (auto& [id, packed] : found) {
    for (size_t k = 0; k < g.body.nodes.size(); ++k)
      for (int out : g.body.nodes[k].outputs)
        if (out == id) dropped[k] = true;
    Value& v = g.values[static_cast<size_t>(id)];
    v.packed = std::move(packed);
    // With its producer dropped, nothing would compute this value in a run, so it has to become a
    // constant.
    v.isConstant = true;
    v.constant = Tensor();
    v.stored.reset();
  }
  std::vector<Node> kept;
  kept.reserve(g.body.nodes.size());
  for (size_t k = 0; k < g.body.nodes.size(); ++k)
    if (!dropped[k]) kept.push_back(std::move(g.body.nodes[k]));
  g.body.nodes = std::move(kept);
  // Blobs only the dropped operations read are never decoded.
  std::vector<int> uses(g.values.size(), 0);
  // Counted afresh after the drop, nested blocks included, so that inputs read only by dropped
  // nodes come out at zero. The lambda receives itself as an argument because it cannot name
  // itself to recurse.
  auto count = [&](auto& self, const Block& b) -> void {
    for (int id : b.outputs) ++uses[static_cast<size_t>(id)];
    for (const Node& n : b.nodes) {
      for (const auto& [arg, ids] : n.inputs)
        for (int id : ids) ++uses[static_cast<size_t>(id)];
      for (const Block& inner : n.blocks) self(self, inner);
    }
  };
  count(count, g.body);
  for (int id : g.outputs) ++uses[static_cast<size_t>(id)];
  for (size_t id = 0; id < g.values.size(); ++id) {
    Value& v = g.values[id];
    if (uses[id] == 0 && v.stored && !v.packed) {
      v.stored.reset();
      v.constant = Tensor();
    }
  }
  return found.size();
}

void publish(const Graph& planned, const Candidates& candidates) {
  std::lock_guard lock(registryMutex());
  auto& r = registry();
  // Sweeps out expired entries on each publish, so keys of unloaded plans do not pile up. erase
  // returns the next iterator, which keeps the loop valid.
  for (auto it = r.begin(); it != r.end();) it = it->second.expired() ? r.erase(it) : std::next(it);
  for (const auto& [id, key] : candidates.keyed) {
    if (static_cast<size_t>(id) >= planned.values.size()) continue;
    const auto& packed = planned.values[static_cast<size_t>(id)].packed;
    // Replaces an entry already under this key. A matrix that was adopted is simply entered again;
    // one packed separately by another plan stays alive through its own holders.
    if (packed) r[key] = packed;
  }
}

}  // namespace platform::ml::SharedWeights
