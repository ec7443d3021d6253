#pragma once
// The catalogue of hub repositories and the model file names each family needs. Pure data.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corva {

// Hub repositories the engine fetches from. The raw value is the persistent identity.
enum class Repo {
  parakeetZenith,
  sortformer,
  parakeetV2,
  parakeetV3,
  parakeetMarlin,
  tessel2,
  tessel25,
  juniper3,
  juniper3Clean,
  parakeetTdtCtc110m,
  parakeetJa,
  parakeetCtc110m,  // holds the CTC head of the 110m hybrid model
};

// Every case, in declaration order.
const std::vector<Repo>& allRepos();

// "Org/name" optionally followed by "/folder".
std::string_view rawValue(Repo repo);
// The repository name without the organisation (with the trailing folder for sub-path cases).
std::string_view name(Repo repo);
// The hub repository id, "Org/name".
std::string_view remotePath(Repo repo);
// Folder inside the hub repository that holds this case's files, if any.
std::optional<std::string_view> subPath(Repo repo);
// The local folder name in the cache.
std::string_view folderName(Repo repo);
// "main" or a pinned 40-hex-digit commit.
std::string_view revision(Repo repo);
// Exact match against the raw values.
std::optional<Repo> repoFromRawValue(std::string_view raw);

enum class ParakeetEncoderPrecision { int8, int8V2, int4 };
std::string_view rawValue(ParakeetEncoderPrecision precision);  // "int8", "int8-v2", "int4"
std::string_view encoderFileName(ParakeetEncoderPrecision precision);
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view raw);

namespace ModelNames {

namespace ASR {
inline constexpr const char* preprocessor = "Preprocessor";
inline constexpr const char* encoder = "Encoder";
inline constexpr const char* decoder = "Decoder";
inline constexpr const char* joint = "JointDecision";
inline constexpr const char* ctcHead = "CtcHead";
inline constexpr const char* preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr const char* encoderFile = "Encoder.mlmodelc";
inline constexpr const char* encoderV2File = "Encoder_v2.mlmodelc";
inline constexpr const char* encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr const char* decoderFile = "Decoder.mlmodelc";
inline constexpr const char* jointFile = "JointDecision.mlmodelc";
inline constexpr const char* jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr const char* ctcHeadFile = "CtcHead.mlmodelc";
inline constexpr const char* vocabularyFile = "parakeet_vocab.json";

std::string vocabulary(Repo repo);  // "parakeet_vocab.json" for every repository
std::set<std::string> requiredModels();
std::set<std::string> requiredModelsV3(ParakeetEncoderPrecision precision);
std::set<std::string> requiredModelsFused();
// The set of the v3 family (zenith, marlin, tessel, juniper).
std::set<std::string> requiredModelsV3Family();
}  // namespace ASR

namespace TDTJa {
inline constexpr const char* decoderFile = "Decoderv2.mlmodelc";
inline constexpr const char* jointFile = "Jointerv2.mlmodelc";
std::set<std::string> requiredModels();
}  // namespace TDTJa

namespace Sortformer {
enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };
const std::vector<Variant>& allVariants();
std::string_view name(Variant variant);  // "Sortformer_v2.1", ...

enum class ModelPrecision { fp16, palettized };
std::string_view rawValue(ModelPrecision precision);      // "fp16", "palettized"
std::string_view subdirectory(ModelPrecision precision);  // "v3/fp16", "v3/palettized"

inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline constexpr const char* modelsSubdirectory = "v3/fp16";
inline constexpr const char* defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";

// subdirectory + "/" + name + ".mlmodelc"
std::string fileName(Variant variant, ModelPrecision precision);
// The bundle of a configuration's variant and precision; nothing when it names no variant.
std::optional<std::string> bundle(std::optional<Variant> variant, ModelPrecision precision);
// The seven fp16 bundles.
std::set<std::string> requiredModels();
}  // namespace Sortformer

// The file names a complete local copy of `repo` must contain.
std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string>& variant = std::nullopt);

}  // namespace ModelNames
}  // namespace corva
