// Pipeline bundles: stages in folders model0/, model1/, ... Each stage reads the pipeline's inputs
// and the outputs of the stages before it, by name; the pipeline hands back the outputs its
// metadata names, or the last stage's.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/ml/bundle/ModelLoading.h"
#include "platform/ml/tensor/Tensor.h"

namespace platform::ml {

namespace {

// A failed stat, whether the path is absent or unreadable, counts as not existing. Symbolic links
// are followed, so a link to a folder passes as a folder.
bool exists(const std::string& p, bool directory) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

// Yields a null JSON value when the file is absent, malformed or not an object. Callers can still
// call find on null, which gives end(), so metadata stays optional.
nlohmann::json readMetadata(const std::string& folder) {
  std::string path = folder + "/metadata.json";
  if (!exists(path, false)) return {};
  std::ifstream f(path);
  try {
    nlohmann::json j = nlohmann::json::parse(f);
    // The object may come wrapped in an array; only its first element is used.
    if (j.is_array() && !j.empty()) j = j[0];
    return j.is_object() ? j : nlohmann::json{};
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// What a stage folder holds, in words, for the error that refuses it.
std::string stageKind(const std::string& stage) {
  if (exists(stage + "/model.espresso.net", false)) return "a neural network";
  nlohmann::json meta = readMetadata(stage);
  if (auto t = meta.find("modelType"); t != meta.end() && t->is_object())
    if (auto n = t->find("name"); n != t->end() && n->is_string()) {
      std::string name = n->get<std::string>();
      const std::string prefix = "MLModelType_";
      // With the prefix cut, "MLModelType_foo" is reported as 'foo'; a name without the prefix is
      // reported whole.
      if (name.compare(0, prefix.size(), prefix) == 0) name = name.substr(prefix.size());
      return "a model of kind '" + name + "'";
    }
  return "a folder without model.mil";
}

// A Model built from other Models. load() must succeed before anything else is called, since it
// fills stages_ and description_; predict() then only reads them.
class PipelineModel : public Model {
 public:
  PipelineModel(std::string bundle, ModelConfiguration config)
      : bundle_(std::move(bundle)), config_(std::move(config)) {}

  // Works in three steps: load the stages, derive the pipeline's inputs from what they need, then
  // settle outputs and creator metadata. A failure in any step throws, leaving the object partly
  // filled.
  void load() {
    if (!exists(bundle_ + "/coremldata.bin", false))
      throw ModelError("Failed to load model at " + bundle_ + ": missing coremldata.bin");
    // Counting stops at the first missing number: with model0, model1 and model3 on disk, two
    // stages load and model3 is never looked at.
    for (int k = 0; exists(bundle_ + "/model" + std::to_string(k), true); ++k) {
      std::string name = "model" + std::to_string(k);
      std::string stage = bundle_ + "/" + name;
      if (!exists(stage + "/model.mil", false) && !isPipelineBundle(stage))
        throw ModelError("Failed to load model at " + bundle_ + ": stage " + name + " is " + stageKind(stage) +
                         ", not an ML Program");
      ModelConfiguration c = config_;
      // A function name chosen for the pipeline isn't passed to its stages. The reset is done on a
      // copy, so configuration() still reports what the caller asked for.
      c.functionName.reset();
      std::shared_ptr<Model> m;
      if (isPipelineBundle(stage)) {
        // Nested pipelines are allowed to a small depth; a folder linking to itself is not.
        thread_local int depth = 0;
        // The counter is per thread and holds how many nested loads are under way. Eight levels
        // below the outermost pipeline load; the ninth finds depth at 8 and is refused.
        if (depth >= 8) throw ModelError("Failed to load model at " + bundle_ + ": pipelines nest too deeply");
        ++depth;
        try {
          m = loadPipelineBundle(stage, c);
        } catch (...) {
          // The count must drop on failure too, or later loads on this thread would start with
          // part of the allowance used up.
          --depth;
          throw;
        }
        --depth;
      } else {
        m = loadProgramBundle(stage, c);
      }
      // predict() runs stages without a ModelState, so a stage that declares states is turned away
      // here rather than at prediction time.
      if (!m->description().states.empty())
        throw ModelError("Failed to load model at " + bundle_ + ": stage " + name +
                         " keeps state, which pipelines do not");
      stages_.push_back(std::move(m));
    }
    if (stages_.empty()) throw ModelError("Failed to load model at " + bundle_ + ": the pipeline has no stages");

    std::set<std::string> produced;
    // A stage input becomes a pipeline input only if no earlier stage produces it. If stage 0
    // turns x into y and stage 1 reads y and z, the pipeline asks for x and z. Outputs are added
    // after the stage's own inputs are checked, so a stage can't feed itself. When several stages
    // want the same input, the first description is kept.
    for (const auto& m : stages_) {
      for (const auto& in : m->description().inputs)
        if (!produced.count(in.name) && !description_.input(in.name)) description_.inputs.push_back(in);
      for (const auto& out : m->description().outputs) produced.insert(out.name);
    }
    nlohmann::json meta = readMetadata(bundle_);
    if (auto it = meta.find("outputSchema"); it != meta.end() && it->is_array() && !it->empty()) {
      for (const auto& entry : *it) {
        std::string name = entry.is_object() && entry.contains("name") && entry["name"].is_string()
                               ? entry["name"].get<std::string>()
                               : std::string();
        const FeatureDescription* found = nullptr;
        // There is no break on a match, so the last stage producing the name supplies the
        // description. That agrees with predict(), where later values replace earlier ones.
        for (const auto& m : stages_)
          if (const auto* o = m->description().output(name)) found = o;
        if (!found)
          throw ModelError("Failed to load model at " + bundle_ + ": pipeline output '" + name +
                           "' is produced by no stage");
        description_.outputs.push_back(*found);
      }
    } else {
      description_.outputs = stages_.back()->description().outputs;
    }
    // Strings are stored without quotes; other values are stored as JSON text, so the number 3
    // becomes "3".
    if (auto it = meta.find("userDefinedMetadata"); it != meta.end() && it->is_object())
      for (auto& [k, v] : it->items())
        description_.creatorDefinedMetadata[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }

  const ModelDescription& description() const override { return description_; }
  std::vector<std::string> functionNames() const override { return {}; }
  const std::string& bundlePath() const override { return bundle_; }
  const ModelConfiguration& configuration() const override { return config_; }

  // Keeps one pool of named values, seeded with the inputs and extended by each stage, then picks
  // the described outputs from it. The options are consulted only for output backings at the end;
  // stages run without them.
  DictionaryFeatureProvider predict(const FeatureProvider& inputs, const PredictionOptions& options) override {
    DictionaryFeatureProvider values;
    for (const auto& in : description_.inputs) {
      const FeatureValue* v = inputs.featureValue(in.name);
      if (!v) throw ModelError(bundle_ + ": missing input '" + in.name + "'");
      values.set(in.name, *v);
    }
    for (size_t k = 0; k < stages_.size(); ++k) {
      DictionaryFeatureProvider out = stages_[k]->predict(values);
      // Merging after each stage is what lets a later stage read any earlier result, not just the
      // previous one's. A repeated name takes the newest value.
      for (const auto& [name, v] : out.values()) values.set(name, v);
    }
    DictionaryFeatureProvider result;
    for (const auto& o : description_.outputs) {
      const FeatureValue* v = values.featureValue(o.name);
      auto backing = options.outputBackings.find(o.name);
      if (backing != options.outputBackings.end() && v && v->multiArrayValue()) {
        const MultiArray& src = *v->multiArrayValue();
        const MultiArray& dst = backing->second;
        // Shapes must match exactly, because the copy below walks both arrays with the same flat
        // index up to src.count().
        if (dst.empty() || dst.shape() != src.shape())
          throw ModelError(bundle_ + ": output backing for '" + o.name + "' has shape " + shapeString(dst.shape()) +
                           ", the output has " + shapeString(src.shape()));
        // The caller's array shares its storage with the copy handed back; writing through it is
        // the point of a backing.
        auto& target = const_cast<MultiArray&>(dst);
        for (int64_t i = 0; i < src.count(); ++i) target.setValue(i, src.value(i));
        result.set(o.name, FeatureValue(dst));
      } else if (v) {
        result.set(o.name, *v);
      }
    }
    return result;
  }

 private:
  std::string bundle_;
  ModelConfiguration config_;
  ModelDescription description_;
  std::vector<std::shared_ptr<Model>> stages_;
};

}  // namespace

bool isPipelineBundle(const std::string& bundle) {
  // model.mil takes precedence: a folder holding both it and model0 is not a pipeline.
  return !exists(bundle + "/model.mil", false) && exists(bundle + "/model0", true);
}

std::shared_ptr<Model> loadPipelineBundle(const std::string& bundle, const ModelConfiguration& configuration) {
  auto m = std::make_shared<PipelineModel>(bundle, configuration);
  // Loading is separate from construction; if it throws, the shared pointer frees the object and
  // the caller never receives a half-loaded model.
  m->load();
  return m;
}

}  // namespace platform::ml
