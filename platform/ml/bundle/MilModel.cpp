// Loading a compiled bundle: model.mil is parsed and translated into a Graph, weights are read
// from blob storage, metadata.json gives the description; prediction runs the graph's plan.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/concurrency/Cancellation.h"
#include "platform/ml/weights/BlobStorage.h"
#include "platform/ml/graph/Graph.h"
#include "platform/ml/graph/Kernels.h"
#include "platform/ml/mil/MilText.h"
#include "platform/ml/mil/ProgramTranslation.h"
#include "platform/ml/Model.h"
#include "platform/ml/bundle/ModelLoading.h"
#include "platform/ml/MultiArray.h"
#include "platform/ml/gemm/ProductPrecision.h"
#include "platform/ml/graph/SharedWeights.h"

namespace platform::ml {

namespace {

// 1 GiB for the program text and 64 MiB for the metadata, compared with the file size before a
// buffer is allocated.
constexpr uint64_t kMaxProgramBytes = uint64_t{1} << 30;
constexpr uint64_t kMaxMetadataBytes = uint64_t{64} << 20;

bool isDirectory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string readFile(const std::string& path, uint64_t limit, const std::string& bundle) {
  // path must begin with bundle and a slash, because the messages cut that many characters off to
  // name the file alone. A file that shrinks after the size is taken fails the read instead of
  // giving partial text.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw ModelError("Failed to load model at " + bundle + ": missing " + path.substr(bundle.size() + 1));
  if (static_cast<uint64_t>(st.st_size) > limit)
    throw ModelError("Failed to load model at " + bundle + ": " + path.substr(bundle.size() + 1) + " is too large");
  std::ifstream f(path, std::ios::binary);
  std::string s(static_cast<size_t>(st.st_size), '\0');
  if (!f.read(s.data(), static_cast<std::streamsize>(s.size())))
    throw ModelError("Failed to load model at " + bundle + ": cannot read " + path.substr(bundle.size() + 1));
  return s;
}

std::string trimSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // A lone "/" is kept, and "models/a//" becomes "models/a". Callers then append "/model.mil" and
  // the like, and readFile counts on exactly one slash there.
  return p;
}

DataType publicType(ElemType t) {
  // Callers see four types: bf16 widens to float32, and whatever is not floating point is given as
  // int32.
  switch (t) {
    case ElemType::fp16: return DataType::float16;
    case ElemType::fp64: return DataType::float64;
    case ElemType::fp32:
    case ElemType::bf16: return DataType::float32;
    default: return DataType::int32;
  }
}

// Lists of tensors are held as one tensor [length, *element shape]; their shape is only known
// while running.
std::string jsonString(const nlohmann::json& j, const char* key) {
  // An absent key and an empty string both give an empty result. Other values come back as JSON
  // text, so the number 1 and the string "1" read the same, and a nested array can be parsed again
  // by the caller.
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Adds metadata to features that the program already declares, matched by name. Schema entries
// without such a feature are ignored, and no feature is created here.
void applySchema(const nlohmann::json& schema, std::vector<FeatureDescription>& features) {
  if (!schema.is_array()) return;
  for (const auto& entry : schema) {
    if (!entry.is_object()) continue;
    std::string name = jsonString(entry, "name");
    for (auto& f : features) {
      if (f.name != name) continue;
      f.isOptional = jsonString(entry, "isOptional") == "1";
      std::string type = jsonString(entry, "type");
      if (!type.empty()) f.type = type;
      std::string range = jsonString(entry, "shapeRange");
      if (!range.empty()) {
        try {
          auto j = nlohmann::json::parse(range);
          // Cleared only once the text has parsed, so unreadable text leaves the ranges found in
          // the program. "[[1, 1], [1, 1000]]" gives {1, 1} and {1, 1000}; entries that are not
          // number pairs are dropped.
          f.shapeRange.clear();
          for (const auto& r : j)
            if (r.is_array() && r.size() == 2 && r[0].is_number() && r[1].is_number())
              f.shapeRange.emplace_back(r[0].get<int64_t>(), r[1].get<int64_t>());
        } catch (...) {}
      }
      std::string enumerated = jsonString(entry, "enumeratedShapes");
      if (!enumerated.empty()) {
        try {
          auto j = nlohmann::json::parse(enumerated);
          for (const auto& s : j) {
            std::vector<int64_t> shape;
            for (const auto& d : s)
              if (d.is_number_integer()) shape.push_back(d.get<int64_t>());
            // Added to the shapes the program may already have listed. A duplicate does no harm,
            // as checkInputShape only looks for a match.
            f.enumeratedShapes.push_back(shape);
          }
        } catch (...) {}
      }
    }
  }
}

// The states of one MilModel: one tensor per state value of the graph, zero at first.
class MilState : public ModelState {
 public:
  MilState(const void* owner, const Graph& g, std::string bundle) : owner(owner), bundle_(std::move(bundle)) {
    // values, names_ and types_ share the order of g.states, which LendStates relies on when it
    // swaps by position.
    for (int id : g.states) {
      const Value& v = g.values[static_cast<size_t>(id)];
      names_.push_back(v.name);
      types_.push_back(v.type);
      Tensor t(v.type, v.shape);
      // Tensor elements take 4 bytes whether float or integer, and zero bits mean 0 in both, so
      // one memset serves each type.
      if (t.count() > 0) std::memset(t.i(), 0, static_cast<size_t>(t.count()) * 4);
      values.push_back(std::move(t));
    }
  }
  // Needs no lock, since the names do not change after construction.
  std::vector<std::string> names() const override { return names_; }
  MultiArray read(const std::string& name) const override {
    // A running prediction holds this mutex while the tensors are lent to its session, so a read
    // waits for it to end and never sees the swapped-out storage.
    std::lock_guard lock(mutex);
    const Tensor& t = values[index(name)];
    MultiArray a(t.shape(), publicTypeOf(types_[index(name)]));
    for (int64_t k = 0; k < t.count(); ++k) a.setValue(k, t.at(k));
    return a;
  }
  void write(const std::string& name, const MultiArray& value) override {
    std::lock_guard lock(mutex);
    Tensor& t = values[index(name)];
    if (value.empty() || value.shape() != t.shape())
      throw ModelError(bundle_ + ": state '" + name + "' has shape " + shapeString(t.shape()) + ", the value given " +
                       shapeString(value.shape()));
    // Values pass through double into the state's own type, so the array given may have another
    // data type or strides.
    for (int64_t k = 0; k < t.count(); ++k) t.set(k, value.value(k));
  }

  // The address of the model that made this state. It is compared in predict and not dereferenced,
  // so it does not keep the model alive.
  const void* owner;
  // Public, with the mutex, because MilModel locks the state and swaps these tensors into a
  // session.
  std::vector<Tensor> values;
  mutable std::mutex mutex;

 private:
  size_t index(const std::string& name) const {
    for (size_t k = 0; k < names_.size(); ++k)
      if (names_[k] == name) return k;
    throw ModelError(bundle_ + ": the model has no state named '" + name + "'");
  }
  static DataType publicTypeOf(ElemType t) { return publicType(t); }
  std::string bundle_;
  std::vector<std::string> names_;
  std::vector<ElemType> types_;
};

void orderBySchema(const nlohmann::json& schema, std::vector<FeatureDescription>& features) {
  if (!schema.is_array()) return;
  // Names the schema lacks rank after the listed ones, and the stable sort keeps their signature
  // order. Features a, b, c with a schema of c, a end up as c, a, b.
  auto rank = [&](const std::string& name) {
    for (size_t k = 0; k < schema.size(); ++k)
      if (schema[k].is_object() && jsonString(schema[k], "name") == name) return k;
    return schema.size();
  };
  std::stable_sort(features.begin(), features.end(), [&](const FeatureDescription& a, const FeatureDescription& b) {
    return rank(a.name) < rank(b.name);
  });
}

FeatureDescription describe(const Value& v) {
  FeatureDescription f;
  f.name = v.name;
  f.dataType = publicType(v.type);
  f.shape = v.shape;
  return f;
}

// One function of a program bundle, planned for repeated prediction. load() must succeed before
// other use, since plan_ is null until then. Afterwards the members stay fixed, and what changes
// in a prediction lives in its session and state.
class MilModel : public Model {
 public:
  MilModel(std::string bundle, ModelConfiguration config) : bundle_(std::move(bundle)), config_(std::move(config)) {}

  void load() {
    if (!isDirectory(bundle_)) throw ModelError("Failed to load model at " + bundle_ + ": not a model bundle folder");
    std::string text = readFile(bundle_ + "/model.mil", kMaxProgramBytes, bundle_);
    if (!isFile(bundle_ + "/coremldata.bin"))
      throw ModelError("Failed to load model at " + bundle_ + ": missing coremldata.bin");
    mil::Program program;
    try {
      program = mil::parse(text);
    } catch (const mil::ParseError& e) {
      throw ModelError("Failed to load model at " + bundle_ + ": model.mil " + e.what());
    }
    // The text can be as large as 1 GiB, so its memory is released before the graph is built.
    text.clear();
    text.shrink_to_fit();
    for (const auto& f : program.functions) names_.push_back(f.name);
    // Points into program.functions, so program must stay alive and unchanged until
    // applyFlexibleShapes has run.
    const mil::Function* fn = nullptr;
    // A requested name must exist; there is no fallback. Without one, "main" is taken, or else the
    // sole function whatever its name, while several functions without a "main" are an error.
    if (config_.functionName) {
      for (const auto& f : program.functions)
        if (f.name == *config_.functionName) fn = &f;
      if (!fn)
        throw ModelError("Failed to load model at " + bundle_ + ": no function named '" + *config_.functionName + "'");
    } else {
      for (const auto& f : program.functions)
        if (f.name == "main") fn = &f;
      if (!fn && program.functions.size() == 1) fn = &program.functions[0];
      if (!fn)
        throw ModelError("Failed to load model at " + bundle_ +
                         ": the program has no main function; choose one by name");
    }
    functionName_ = fn->name;
    Graph g;
    translateFunction(bundle_, *fn, g);
    for (int id : g.inputs) description_.inputs.push_back(describe(g.values[static_cast<size_t>(id)]));
    for (int id : g.outputs) description_.outputs.push_back(describe(g.values[static_cast<size_t>(id)]));
    for (int id : g.states) description_.states.push_back(describe(g.values[static_cast<size_t>(id)]));
    // A flexible dimension starts out as 1 or more with no upper limit. Shape [1, -1] gets {1, -1}
    // twice; the entry for the fixed dimension is not consulted, as checkInputShape compares that
    // one exactly.
    for (auto& f : description_.inputs)
      for (size_t k = 0; k < f.shape.size(); ++k)
        if (f.shape[k] < 0) f.shapeRange.resize(f.shape.size(), {1, -1});
    // Needs the inputs described above. The metadata is read after it, so a readable shapeRange
    // there replaces the range given by the program.
    applyFlexibleShapes(*fn);
    readMetadata();
    // The pool has one thread fewer than configured, so a threadCount of 4 creates 3. With 0,
    // pool_ stays null and run passes that null to PoolScope.
    if (config_.threadCount > 0)
      pool_ = std::make_unique<platform::ThreadPool>(static_cast<size_t>(config_.threadCount - 1));
    precision_ = precisionFor(config_.computeUnits);
    // Functions of one bundle cite the same weights; one loaded while another lives shares its packing.
    const auto shared = SharedWeights::identify(g);
    // Adoption has to happen while g is still owned here. The next step moves it into the plan,
    // and publishing then works on the plan's graph, using the same identification.
    SharedWeights::adopt(g, shared);
    try {
      plan_ = std::make_unique<GraphPlan>(std::move(g), bundle_);
    } catch (const GraphError& e) {
      throw ModelError(std::string("Failed to load model at ") + e.what());
    }
    SharedWeights::publish(plan_->graph(), shared);
  }

  const ModelDescription& description() const override { return description_; }
  const GraphPlan& plan() const { return *plan_; }
  std::vector<std::string> functionNames() const override { return names_; }
  const std::string& bundlePath() const override { return bundle_; }
  const ModelConfiguration& configuration() const override { return config_; }

  DictionaryFeatureProvider predict(const FeatureProvider& inputs, const PredictionOptions& options) override {
    if (!plan_->graph().states.empty())
      throw ModelError(bundle_ + ": the model keeps state; predict with a state from makeState()");
    return run(inputs, options, nullptr);
  }

  std::shared_ptr<ModelState> makeState() const override {
    // The base version throws the error for a model without states.
    if (plan_->graph().states.empty()) return Model::makeState();
    // State sizes come from the model and may be too large to allocate, so allocation failures are
    // reported as ModelError like other faults.
    try {
      return std::make_shared<MilState>(this, plan_->graph(), bundle_);
    } catch (const std::bad_alloc&) {
      throw ModelError("Failed to make a state for " + bundle_ + ": out of memory");
    } catch (const std::length_error& e) {
      throw ModelError("Failed to make a state for " + bundle_ + ": " + e.what());
    }
  }

  DictionaryFeatureProvider predict(const FeatureProvider& inputs, ModelState& state,
                                    const PredictionOptions& options) override {
    // The cast turns away other kinds of ModelState, and the owner check turns away states of
    // another model, whose tensors may differ in number or shape.
    auto* s = dynamic_cast<MilState*>(&state);
    if (!s || s->owner != this) throw ModelError(bundle_ + ": the state was made by another model");
    // Held for the whole run, so predictions sharing a state go one after another, while those
    // with different states may overlap.
    std::lock_guard lock(s->mutex);
    return run(inputs, options, s);
  }

 private:
  // Takes a session, lends it the states, converts the inputs, runs, and copies the outputs out.
  // The session is held by this call until it ends, which keeps concurrent calls apart.
  DictionaryFeatureProvider run(const FeatureProvider& inputs, const PredictionOptions& options, MilState* state) {
    platform::cancellation::throwIfCancelled();
    PoolScope poolScope(pool_.get());
    PrecisionScope precisionScope(precision_);
    auto session = plan_->session();
    // Hands the session back on each way out, exceptions included. It is declared before
    // LendStates and so destroyed after it: the states return to their owner before another call
    // can get this session.
    struct Recycle {
      const GraphPlan& plan;
      std::unique_ptr<GraphSession>& s;
      ~Recycle() { plan.recycle(std::move(s)); }
    } recycle{*plan_, session};
    const Graph& g = plan_->graph();
    // The state tensors are lent to the session for the run and taken back however it ends.
    struct LendStates {
      GraphSession& session;
      const Graph& g;
      MilState* state;
      void swap() {
        if (!state) return;
        // Swapping moves storage without copying elements, and a second swap undoes the first. The
        // destructor does the second one even after a failure, so the state then keeps whatever
        // values the run left in it.
        for (size_t k = 0; k < g.states.size(); ++k) session.mutableValue(g.states[k]).swap(state->values[k]);
      }
      ~LendStates() { swap(); }
    } lend{*session, g, state};
    lend.swap();
    thread_local Tensor staging;
    for (size_t k = 0; k < g.inputs.size(); ++k) {
      // The graph's inputs drive the loop, so extra features from the caller are ignored and an
      // absent one is an error.
      const Value& v = g.values[static_cast<size_t>(g.inputs[k])];
      const FeatureValue* fv = inputs.featureValue(v.name);
      if (!fv) throw ModelError(bundle_ + ": missing input '" + v.name + "'");
      Tensor& dst = session->mutableValue(g.inputs[k]);
      if (fv->kind() == FeatureValue::Kind::multiArray) {
        const MultiArray* a = fv->multiArrayValue();
        if (!a || a->empty()) throw ModelError(bundle_ + ": input '" + v.name + "' is empty");
        // Checked before the conversion, because toTensor sizes the session's tensor from the
        // caller's shape.
        checkInputShape(v, a->shape());
        toTensor(*a, v.type, dst);
      } else if (fv->kind() == FeatureValue::Kind::doubleValue || fv->kind() == FeatureValue::Kind::int64Value) {
        // A plain number counts as shape [], so it fits an input declared with rank 0 or with
        // unknown rank. set converts it to the input's type.
        checkInputShape(v, {});
        dst.reset(v.type, Shape{});
        dst.set(0, fv->doubleValue());
      } else {
        throw ModelError(bundle_ + ": input '" + v.name + "' must be a multi-array");
      }
    }
    try {
      session->run();
    } catch (const GraphError& e) {
      throw ModelError(e.what());
    }
    DictionaryFeatureProvider out;
    for (size_t k = 0; k < g.outputs.size(); ++k) {
      const Value& v = g.values[static_cast<size_t>(g.outputs[k])];
      // Outputs belong to the session, so they are copied out before it is recycled.
      const Tensor& t = session->value(g.outputs[k]);
      auto it = options.outputBackings.find(v.name);
      if (it != options.outputBackings.end()) {
        const MultiArray& backing = it->second;
        // Compared with the shape this run produced, not with the description, which may hold -1.
        // Backings of earlier outputs have already been filled when a later one is refused.
        if (backing.empty() || backing.shape() != t.shape())
          throw ModelError(bundle_ + ": output backing for '" + v.name + "' has shape " + shapeString(backing.shape()) +
                           ", the output has " + shapeString(t.shape()));
        // The caller's array shares its storage with the copy handed back; writing through it is
        // the point of a backing.
        fromTensor(t, const_cast<MultiArray&>(backing));
        out.set(v.name, FeatureValue(backing));
      } else {
        MultiArray a(t.shape(), publicType(v.type));
        fromTensor(t, a);
        out.set(v.name, FeatureValue(std::move(a)));
      }
    }
    return out;
  }

  void checkInputShape(const Value& v, const std::vector<int64_t>& shape) const {
    // With an unknown rank nothing is declared to compare with, so each shape passes.
    if (!v.rankKnown) return;
    bool ok = shape.size() == v.shape.size();
    // Fixed dimensions must match exactly and flexible ones pass here. For [1, -1] with ranges {1,
    // 1} and {1, 1000}, [1, 500] is accepted, [2, 500] fails in this loop and [1, 1001] fails in
    // the range loop.
    for (size_t d = 0; ok && d < shape.size(); ++d) ok = v.shape[d] < 0 || v.shape[d] == shape[d];
    // Not null, since the description's inputs were built from the same graph inputs that run goes
    // through.
    const FeatureDescription& f = *description_.input(v.name);
    // Ranges of another length than the shape can't be paired with dimensions and are ignored.
    if (ok && f.shapeRange.size() == shape.size()) {
      for (size_t d = 0; ok && d < shape.size(); ++d) {
        if (v.shape[d] >= 0) continue;
        auto [lo, hi] = f.shapeRange[d];
        ok = shape[d] >= lo && (hi < 0 || shape[d] <= hi);
      }
    }
    // Enumerated shapes are a further condition on top of the ranges: the whole shape must equal
    // one of them.
    if (ok && !f.enumeratedShapes.empty())
      ok = std::find(f.enumeratedShapes.begin(), f.enumeratedShapes.end(), shape) != f.enumeratedShapes.end();
    if (!ok)
      throw ModelError(bundle_ + ": input '" + v.name + "' has shape " + shapeString(shape) + ", the model expects " +
                       shapeString(v.shape));
  }

  static void toTensor(const MultiArray& a, ElemType type, Tensor& t) {
    t.reset(type, a.shape());
    int64_t n = a.count();
    bool packed = a.isContiguous();
    // Tensors keep each floating type as 32-bit floats, so an fp16 input is widened here too. A
    // packed array can be copied or indexed directly; otherwise offsetOf applies the strides.
    if (isFloatType(type)) {
      float* d = t.f();
      switch (a.dataType()) {
        case DataType::float32:
          if (packed)
            std::memcpy(d, a.data(), static_cast<size_t>(n) * 4);
          else
            for (int64_t k = 0; k < n; ++k) d[k] = a.dataAs<float>()[a.offsetOf(k)];
          break;
        case DataType::float16:
          for (int64_t k = 0; k < n; ++k) d[k] = halfToFloat(a.dataAs<uint16_t>()[packed ? k : a.offsetOf(k)]);
          break;
        default:
          for (int64_t k = 0; k < n; ++k) d[k] = static_cast<float>(a.value(k));
      }
    } else {
      // Integer tensors also use 4 bytes per element, so a packed int32 array is copied as it is.
      // Other sources are converted element by element through double, which holds an int32
      // exactly.
      if (a.dataType() == DataType::int32 && packed)
        std::memcpy(t.i(), a.data(), static_cast<size_t>(n) * 4);
      else
        for (int64_t k = 0; k < n; ++k) t.set(k, a.value(k));
    }
  }

  // The array's data type decides the conversion. It must have as many elements as the tensor,
  // which run ensures by comparing backing shapes or by creating the array from the tensor's
  // shape.
  static void fromTensor(const Tensor& t, MultiArray& a) {
    int64_t n = t.count();
    bool packed = a.isContiguous();
    switch (a.dataType()) {
      case DataType::float32:
        // A raw copy needs the same 4-byte format on both sides and no gaps between elements. A
        // strided array goes through offsetOf, which leaves the gaps untouched.
        if (t.isFloat() && packed) {
          std::memcpy(a.data(), t.f(), static_cast<size_t>(n) * 4);
          return;
        }
        for (int64_t k = 0; k < n; ++k) a.dataAs<float>()[packed ? k : a.offsetOf(k)] = static_cast<float>(t.at(k));
        return;
      case DataType::float16:
        for (int64_t k = 0; k < n; ++k)
          a.dataAs<uint16_t>()[packed ? k : a.offsetOf(k)] = floatToHalf(static_cast<float>(t.at(k)));
        return;
      case DataType::int32:
        if (!t.isFloat() && packed) {
          std::memcpy(a.data(), t.i(), static_cast<size_t>(n) * 4);
          return;
        }
        for (int64_t k = 0; k < n; ++k) a.setValue(k, t.at(k));
        return;
      case DataType::float64:
        for (int64_t k = 0; k < n; ++k) a.dataAs<double>()[packed ? k : a.offsetOf(k)] = t.at(k);
        return;
    }
  }

  // Converters record input ranges in the function's attributes:
  //   [FlexibleShapeInformation = tuple<...>((("DefaultShapes", {{"x", [1, 1]}}),
  //                                          ("RangeDims", {{"x", [[1, 1], [1, 1000]]}})))]
  // and, for enumerated inputs, ("EnumeratedShapes", {{"x", {{"s0", [1, 80]}, ...}}}) forms.
  void applyFlexibleShapes(const mil::Function& fn) {
    // Literals that don't have the expected form are skipped without an error, leaving the open
    // range set in load.
    const mil::Literal* info = nullptr;
    for (const auto& a : fn.attributes)
      if (a.name == "FlexibleShapeInformation") info = &a.value;
    if (!info) return;
    // Values may sit inside one or more typed wrappers, such as tuple<...>(...), so they are
    // peeled off before a kind is compared.
    auto unwrap = [](const mil::Literal* l) {
      while (l && l->kind == mil::Literal::Kind::typed && !l->items.empty()) l = &l->items[0];
      return l;
    };
    // On false, out may already hold some numbers, so callers pass a fresh vector and drop it
    // then.
    auto intsOf = [&](const mil::Literal* l, std::vector<int64_t>& out) {
      l = unwrap(l);
      if (!l || l->kind != mil::Literal::Kind::list) return false;
      for (const auto& i : l->items) {
        const mil::Literal* v = unwrap(&i);
        if (!v || v->kind != mil::Literal::Kind::number) return false;
        out.push_back(static_cast<int64_t>(v->number));
      }
      return true;
    };
    const mil::Literal* top = unwrap(info);
    if (!top || top->kind != mil::Literal::Kind::tuple) return;
    for (const auto& entryLit : top->items) {
      const mil::Literal* entry = unwrap(&entryLit);
      if (!entry || entry->kind != mil::Literal::Kind::tuple || entry->items.size() != 2) continue;
      const mil::Literal* kind = unwrap(&entry->items[0]);
      const mil::Literal* dict = unwrap(&entry->items[1]);
      if (!kind || kind->kind != mil::Literal::Kind::string || !dict || dict->kind != mil::Literal::Kind::dict)
        continue;
      // A dictionary keeps keys and values alternately in items: the key at k and its value at k +
      // 1. The bound ignores a last key without a value.
      for (size_t k = 0; k + 1 < dict->items.size(); k += 2) {
        const mil::Literal* name = unwrap(&dict->items[k]);
        const mil::Literal* value = unwrap(&dict->items[k + 1]);
        if (!name || name->kind != mil::Literal::Kind::string || !value) continue;
        FeatureDescription* f = nullptr;
        for (auto& in : description_.inputs)
          if (in.name == name->text) f = &in;
        if (!f) continue;
        if (kind->text == "RangeDims" && value->kind == mil::Literal::Kind::list) {
          std::vector<std::pair<int64_t, int64_t>> ranges;
          for (const auto& r : value->items) {
            std::vector<int64_t> lohi;
            if (!intsOf(&r, lohi) || lohi.size() != 2) {
              // One malformed pair discards the whole list, since a partial list would attach
              // ranges to the wrong dimensions. The size check below then keeps the earlier range.
              ranges.clear();
              break;
            }
            ranges.emplace_back(lohi[0], lohi[1]);
          }
          if (ranges.size() == f->shape.size()) f->shapeRange = ranges;
        } else if (kind->text == "EnumeratedShapes" && value->kind == mil::Literal::Kind::dict) {
          // Starts at 1 and steps by 2 to visit values only, as keys like "s0" carry no shape.
          // Shapes of another rank than the input's are dropped.
          for (size_t j = 1; j < value->items.size(); j += 2) {
            std::vector<int64_t> shape;
            if (intsOf(&value->items[j], shape) && shape.size() == f->shape.size())
              f->enumeratedShapes.push_back(shape);
          }
        }
      }
    }
  }

  void readMetadata() {
    std::string path = bundle_ + "/metadata.json";
    // The metadata is optional: without it the description rests on the program alone. A file that
    // is present but malformed stops the load.
    if (!isFile(path)) return;
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(readFile(path, kMaxMetadataBytes, bundle_));
    } catch (const nlohmann::json::exception&) {
      throw ModelError("Failed to load model at " + bundle_ + ": metadata.json is not valid JSON");
    }
    // The entry may be wrapped in an array, and then the first element is used. The assignment
    // takes its argument by value, so the element is copied before the array holding it is
    // replaced.
    if (j.is_array() && !j.empty()) j = j[0];
    if (!j.is_object()) throw ModelError("Failed to load model at " + bundle_ + ": metadata.json holds no model entry");
    description_.author = jsonString(j, "author");
    description_.license = jsonString(j, "license");
    description_.shortDescription = jsonString(j, "shortDescription");
    description_.version = jsonString(j, "version");
    // Values that are not strings are kept as their JSON text, so a number 3 becomes "3".
    if (auto it = j.find("userDefinedMetadata"); it != j.end() && it->is_object())
      for (auto& [k, v] : it->items())
        description_.creatorDefinedMetadata[k] = v.is_string() ? v.get<std::string>() : v.dump();
    if (auto it = j.find("mlProgramOperationTypeHistogram"); it != j.end() && it->is_object())
      for (auto& [k, v] : it->items())
        if (v.is_number_integer()) description_.operationCounts[k] = v.get<int64_t>();
    // The top level describes the default function; a description of several functions may list
    // each one's schemas under "functions". Another function's inputs can share names with the
    // default's but not their ranges, so without an entry of its own its signature alone describes it.
    const nlohmann::json* schemas = nullptr;
    std::string defaultName = jsonString(j, "defaultFunctionName");
    if (defaultName.empty()) defaultName = "main";
    if (auto it = j.find("functions"); it != j.end() && it->is_array())
      for (const auto& f : *it)
        if (f.is_object() && jsonString(f, "name") == functionName_) schemas = &f;
    // With functions "main" and "encode" and no "functions" list, loading "encode" leaves this
    // null and keeps the signature's description. A program with a single function takes the top
    // level whatever its name.
    if (!schemas && (functionName_ == defaultName || names_.size() == 1)) schemas = &j;
    if (!schemas) return;
    const nlohmann::json& s = *schemas;
    // The metadata's order is the description's; the signature may list inputs otherwise.
    if (auto it = s.find("inputSchema"); it != s.end()) orderBySchema(*it, description_.inputs);
    if (auto it = s.find("outputSchema"); it != s.end()) orderBySchema(*it, description_.outputs);
    if (auto it = s.find("inputSchema"); it != s.end()) applySchema(*it, description_.inputs);
    if (auto it = s.find("outputSchema"); it != s.end()) applySchema(*it, description_.outputs);
    if (auto it = s.find("stateSchema"); it != s.end()) applySchema(*it, description_.states);
  }

  std::string bundle_;
  ModelConfiguration config_;
  ModelDescription description_;
  std::vector<std::string> names_;
  std::string functionName_;
  std::unique_ptr<platform::ThreadPool> pool_;
  ProductPrecision precision_ = ProductPrecision::float32;
  // Declared after pool_, so the plan is destroyed before the pool.
  std::unique_ptr<GraphPlan> plan_;
};

}  // namespace

std::shared_ptr<Model> loadProgramBundle(const std::string& bundle, const ModelConfiguration& configuration) {
  // The model is handed out only after load() has succeeded; if it throws, the half-built object
  // is destroyed here.
  auto m = std::make_shared<MilModel>(bundle, configuration);
  m->load();
  return m;
}

std::shared_ptr<Model> Model::load(const std::string& bundleFolder, const ModelConfiguration& configuration) {
  std::string bundle = trimSlash(bundleFolder);
  try {
    // Both kinds of bundle receive the trimmed path, so bundlePath() of a program bundle has no
    // trailing slash.
    return isPipelineBundle(bundle) ? loadPipelineBundle(bundle, configuration)
                                    : loadProgramBundle(bundle, configuration);
  } catch (const ModelError&) {
    // ModelError derives from std::exception, so it has to be caught before the general handler,
    // which would put a second prefix on its text. Cancellation also passes unchanged, so callers
    // can tell it from a failed load.
    throw;
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw ModelError("Failed to load model at " + bundleFolder + ": out of memory");
  } catch (const std::exception& e) {
    throw ModelError("Failed to load model at " + bundleFolder + ": " + e.what());
  }
}

const GraphPlan* graphPlanOf(const Model& model) {
  // Null for a model of another class, such as one that is not a single program. The plan belongs
  // to the model, so the pointer must not be used after the model is gone.
  const auto* m = dynamic_cast<const MilModel*>(&model);
  return m ? &m->plan() : nullptr;
}

std::vector<std::string> Model::functionNames(const std::string& bundleFolder) {
  std::string bundle = trimSlash(bundleFolder);
  // Parses the whole program text but builds no graph, so weights and metadata are not touched.
  std::string text = readFile(bundle + "/model.mil", kMaxProgramBytes, bundle);
  try {
    std::vector<std::string> names;
    // The loop binds to a member of the temporary program, which keeps that program alive until
    // the loop ends. A function call in between that returned a reference would not.
    for (const auto& f : mil::parse(text).functions) names.push_back(f.name);
    return names;
  } catch (const mil::ParseError& e) {
    throw ModelError("Failed to load model at " + bundle + ": model.mil " + e.what());
  }
}

}  // namespace platform::ml
