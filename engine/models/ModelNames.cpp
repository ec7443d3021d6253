/*
 * Answers questions about hub repositories from one constant table, and builds the sets of
 * compiled model folders a repository's local copy needs. The accessors look up their row by Repo
 * and hand out views into string literals, so a result stays valid for the life of the process.
 * getRequiredModelNames ties the parts together: it picks a family's set by repository and, for
 * two repositories, lets the variant string change that set. The only runtime state is two lists
 * built on first use and constant afterwards, so no locking is needed here.
 */
#include "engine/models/ModelNames.h"

#include <array>

namespace corva {
namespace {

// The names are spelled out per row because they can't be derived from one another: the hub's
// parakeet-0.6b-ja-coreml is stored locally as parakeet-ja.
struct RepoRow {
  Repo repo;
  std::string_view rawValue;
  std::string_view name;
  std::string_view remotePath;
  std::string_view subPath;  // empty: none
  std::string_view folderName;
  std::string_view revision;
};

// The tessel 2.5 conversion lives under its publisher's account and is pinned, so an upstream
// force-push never changes what a user's cache holds.
constexpr std::string_view tessel25Commit = "4c1d0e7a9b3f5e2d8c6a1f0b7e9d3c5a2b8f4e61";

// Keep the rows in the enum's order, which allRepos passes on to its callers. The array size is
// written by hand: one larger than the number of rows would add a zeroed row that repeats the
// first Repo with empty names. The two juniper rows share a remotePath and differ in subPath and
// folderName, which keeps their local folders apart.
constexpr std::array<RepoRow, 12> rows{{
    {Repo::parakeetZenith, "Tarnwell/parakeet-zenith-coreml", "parakeet-zenith-coreml",
     "Tarnwell/parakeet-zenith-coreml", "", "parakeet-zenith", "main"},
    {Repo::sortformer, "Tarnwell/diar-streaming-sortformer-coreml", "diar-streaming-sortformer-coreml",
     "Tarnwell/diar-streaming-sortformer-coreml", "", "sortformer", "main"},
    {Repo::parakeetV2, "Tarnwell/parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml",
     "Tarnwell/parakeet-tdt-0.6b-v2-coreml", "", "parakeet-tdt-0.6b-v2", "main"},
    {Repo::parakeetV3, "Tarnwell/parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml",
     "Tarnwell/parakeet-tdt-0.6b-v3-coreml", "", "parakeet-tdt-0.6b-v3", "main"},
    {Repo::parakeetMarlin, "Tarnwell/parakeet-marlin-coreml", "parakeet-marlin-coreml",
     "Tarnwell/parakeet-marlin-coreml", "", "parakeet-marlin", "main"},
    {Repo::tessel2, "Tarnwell/tessel-2-coreml", "tessel-2-coreml", "Tarnwell/tessel-2-coreml", "", "tessel-2", "main"},
    {Repo::tessel25, "Quillfeather/tessel-2.5-coreml", "tessel-2.5-coreml", "Quillfeather/tessel-2.5-coreml", "",
     "tessel-2.5", tessel25Commit},
    {Repo::juniper3, "Tarnwell/juniper-3.0-coreml/juniper-3.0", "juniper-3.0-coreml/juniper-3.0",
     "Tarnwell/juniper-3.0-coreml", "juniper-3.0", "juniper-3.0", "main"},
    {Repo::juniper3Clean, "Tarnwell/juniper-3.0-coreml/juniper-3.0-clean", "juniper-3.0-coreml/juniper-3.0-clean",
     "Tarnwell/juniper-3.0-coreml", "juniper-3.0-clean", "juniper-3.0-clean", "main"},
    {Repo::parakeetTdtCtc110m, "Tarnwell/parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m-coreml",
     "Tarnwell/parakeet-tdt-ctc-110m-coreml", "", "parakeet-tdt-ctc-110m", "main"},
    {Repo::parakeetJa, "Tarnwell/parakeet-0.6b-ja-coreml", "parakeet-0.6b-ja-coreml",
     "Tarnwell/parakeet-0.6b-ja-coreml", "", "parakeet-ja", "main"},
    {Repo::parakeetCtc110m, "Tarnwell/parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml",
     "Tarnwell/parakeet-ctc-110m-coreml", "", "parakeet-ctc-110m", "main"},
}};

// Matches on the repo field instead of indexing by enum value, so reordering the table can't
// return the wrong row. The reference points into constant storage and can be kept.
const RepoRow& row(Repo repo) {
  for (const auto& r : rows)
    if (r.repo == repo) return r;
  return rows[0];  // unreachable: every case has a row
}

}  // namespace

const std::vector<Repo>& allRepos() {
  // Built on the first call, which the language makes safe across threads, then shared by later
  // ones.
  static const std::vector<Repo> all = [] {
    std::vector<Repo> v;
    for (const auto& r : rows) v.push_back(r.repo);
    return v;
  }();
  return all;
}

std::string_view rawValue(Repo repo) { return row(repo).rawValue; }
std::string_view name(Repo repo) { return row(repo).name; }
std::string_view remotePath(Repo repo) { return row(repo).remotePath; }
// Turns the table's empty string into nullopt, so callers test for presence instead of emptiness:
// juniper3 gives "juniper-3.0", parakeetV2 gives nothing.
std::optional<std::string_view> subPath(Repo repo) {
  auto s = row(repo).subPath;
  if (s.empty()) return std::nullopt;
  return s;
}
std::string_view folderName(Repo repo) { return row(repo).folderName; }
std::string_view revision(Repo repo) { return row(repo).revision; }

// Compares the whole string, case included. "Tarnwell/juniper-3.0-coreml" finds nothing, because
// both juniper raw values carry their folder as well.
std::optional<Repo> repoFromRawValue(std::string_view raw) {
  for (const auto& r : rows)
    if (r.rawValue == raw) return r.repo;
  return std::nullopt;
}

std::string_view rawValue(ParakeetEncoderPrecision precision) {
  switch (precision) {
    case ParakeetEncoderPrecision::int8: return "int8";
    case ParakeetEncoderPrecision::int8V2: return "int8-v2";
    case ParakeetEncoderPrecision::int4: return "int4";
  }
  // Reached only by a value outside the enumerators; int8 is also what getRequiredModelNames falls
  // back to.
  return "int8";
}

std::string_view encoderFileName(ParakeetEncoderPrecision precision) {
  switch (precision) {
    case ParakeetEncoderPrecision::int8: return ModelNames::ASR::encoderFile;
    case ParakeetEncoderPrecision::int8V2: return ModelNames::ASR::encoderV2File;
    case ParakeetEncoderPrecision::int4: return ModelNames::ASR::encoderInt4File;
  }
  return ModelNames::ASR::encoderFile;
}

// Searches through rawValue, so the two directions can't drift apart. A new precision must be
// added to this list too, or its text will not be recognised.
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view raw) {
  for (auto p : {ParakeetEncoderPrecision::int8, ParakeetEncoderPrecision::int8V2, ParakeetEncoderPrecision::int4})
    if (rawValue(p) == raw) return p;
  return std::nullopt;
}

namespace ModelNames {

namespace ASR {
std::string vocabulary(Repo) { return vocabularyFile; }
std::set<std::string> requiredModels() { return {preprocessorFile, encoderFile, decoderFile, jointFile}; }
// Differs from requiredModels in the joint file and in the selectable encoder: int4 gives
// Preprocessor, EncoderInt4, Decoder and JointDecisionv3.
std::set<std::string> requiredModelsV3(ParakeetEncoderPrecision precision) {
  return {preprocessorFile, std::string(encoderFileName(precision)), decoderFile, jointV3File};
}
// Lists no encoder, so a copy without one still counts as complete.
std::set<std::string> requiredModelsFused() { return {preprocessorFile, decoderFile, jointFile}; }
std::set<std::string> requiredModelsV3Family() { return requiredModelsV3(ParakeetEncoderPrecision::int8); }
}  // namespace ASR

namespace TDTJa {
// The unqualified decoderFile and jointFile resolve to this namespace's own v2 names, while the
// preprocessor and encoder come from ASR.
std::set<std::string> requiredModels() { return {ASR::preprocessorFile, ASR::encoderFile, decoderFile, jointFile}; }
}  // namespace TDTJa

namespace Sortformer {

// Listed by hand, and requiredModels iterates over it, so a new variant missing here would also be
// missing from the required set.
const std::vector<Variant>& allVariants() {
  static const std::vector<Variant> all{Variant::fastV2,       Variant::fastV2_1,      Variant::balancedV2,
                                        Variant::balancedV2_1, Variant::highContextV2, Variant::highContextV2_1,
                                        Variant::efficientV2_1};
  return all;
}

std::string_view name(Variant variant) {
  switch (variant) {
    case Variant::fastV2: return "Sortformer_v2";
    case Variant::fastV2_1: return "Sortformer_v2.1";
    case Variant::balancedV2: return "SortformerNvidiaLow_v2";
    case Variant::balancedV2_1: return "SortformerNvidiaLow_v2.1";
    case Variant::highContextV2: return "SortformerNvidiaHigh_v2";
    case Variant::highContextV2_1: return "SortformerNvidiaHigh_v2.1";
    case Variant::efficientV2_1: return "SortformerEfficient_v2.1";
  }
  return "Sortformer_v2.1";
}

std::string_view rawValue(ModelPrecision precision) {
  return precision == ModelPrecision::fp16 ? "fp16" : "palettized";
}
std::string_view subdirectory(ModelPrecision precision) {
  return precision == ModelPrecision::fp16 ? "v3/fp16" : "v3/palettized";
}

// The result is a path relative to the repository folder, not a bare name: highContextV2 with
// palettized gives "v3/palettized/SortformerNvidiaHigh_v2.mlmodelc".
std::string fileName(Variant variant, ModelPrecision precision) {
  std::string s(subdirectory(precision));
  s += '/';
  s += name(variant);
  s += ".mlmodelc";
  return s;
}

std::optional<std::string> bundle(std::optional<Variant> variant, ModelPrecision precision) {
  if (!variant) return std::nullopt;
  return fileName(*variant, precision);
}

// Covers fp16 only; a palettized bundle becomes required only when getRequiredModelNames is given
// it as the variant.
std::set<std::string> requiredModels() {
  std::set<std::string> s;
  for (auto v : allVariants()) s.insert(fileName(v, ModelPrecision::fp16));
  return s;
}

}  // namespace Sortformer

// The meaning of `variant` depends on the repository: an encoder precision such as "int4" for
// parakeetV3, a bundle path for sortformer. The other repositories ignore it.
std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
  switch (repo) {
    case Repo::parakeetV3: {
      // An unknown variant falls back to the int8 encoder.
      const auto precision = variant ? parakeetEncoderPrecisionFromRawValue(*variant) : std::nullopt;
      return ASR::requiredModelsV3(precision.value_or(ParakeetEncoderPrecision::int8));
    }
    case Repo::parakeetV2: return ASR::requiredModels();
    case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
    case Repo::parakeetJa: return TDTJa::requiredModels();
    case Repo::parakeetZenith:
    case Repo::parakeetMarlin:
    case Repo::tessel2:
    case Repo::tessel25:
    case Repo::juniper3:
    case Repo::juniper3Clean: return ASR::requiredModelsV3Family();
    case Repo::sortformer:
      // The given path becomes the whole set, so one bundle is required instead of all seven. It
      // is used as it stands, without comparing it to the known variants.
      if (variant) return {*variant};
      return Sortformer::requiredModels();
    case Repo::parakeetCtc110m: return {ASR::ctcHeadFile};
  }
  return {};
}

}  // namespace ModelNames
}  // namespace corva
