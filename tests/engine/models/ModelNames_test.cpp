/*
 * Checks the lookup functions that turn a Repo value into its catalogue strings, and a repository
 * plus variant into the set of model bundles it requires. The tests are mostly table driven: a row
 * holds the inputs and the expected strings, and one loop runs the lookups under SCOPED_TRACE so
 * that a failure names its row. Expectations are literal text, so a renamed bundle or folder must
 * be changed here as well.
 */
#include "engine/models/ModelNames.h"

#include <gtest/gtest.h>

namespace corva {
namespace {

TEST(Repo, CatalogueRowsOfTheToolAndSubPathRepositories) {
  struct Row {
    Repo repo;
    const char* raw;
    const char* remote;
    // Empty when the repository is used whole, otherwise the part of raw after remote and a slash.
    // For juniper3, "Tarnwell/juniper-3.0-coreml/juniper-3.0" splits into
    // "Tarnwell/juniper-3.0-coreml" and "juniper-3.0", so two Repo values can share one remote.
    std::optional<std::string_view> sub;
    const char* folder;
  };
  const Row rows[] = {
      {Repo::parakeetZenith, "Tarnwell/parakeet-zenith-coreml", "Tarnwell/parakeet-zenith-coreml", std::nullopt,
       "parakeet-zenith"},
      {Repo::sortformer, "Tarnwell/diar-streaming-sortformer-coreml", "Tarnwell/diar-streaming-sortformer-coreml",
       std::nullopt, "sortformer"},
      {Repo::juniper3, "Tarnwell/juniper-3.0-coreml/juniper-3.0", "Tarnwell/juniper-3.0-coreml", "juniper-3.0",
       "juniper-3.0"},
      {Repo::juniper3Clean, "Tarnwell/juniper-3.0-coreml/juniper-3.0-clean", "Tarnwell/juniper-3.0-coreml",
       "juniper-3.0-clean", "juniper-3.0-clean"},
      {Repo::parakeetJa, "Tarnwell/parakeet-0.6b-ja-coreml", "Tarnwell/parakeet-0.6b-ja-coreml", std::nullopt,
       "parakeet-ja"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(rawValue(r.repo), r.raw);
    EXPECT_EQ(remotePath(r.repo), r.remote);
    EXPECT_EQ(subPath(r.repo), r.sub);
    EXPECT_EQ(folderName(r.repo), r.folder);
  }
  // name drops the owner before the slash but keeps "-coreml", which the folder name loses.
  EXPECT_EQ(name(Repo::parakeetZenith), "parakeet-zenith-coreml");
  EXPECT_EQ(revision(Repo::parakeetZenith), "main");
}

TEST(Repo, RawValuesAreUniqueAndRoundTripExactly) {
  for (Repo r : allRepos()) {
    SCOPED_TRACE(std::string(rawValue(r)));
    // This also proves uniqueness: if two values shared a raw string, the reverse lookup could
    // return only one of them and the other would fail here.
    EXPECT_EQ(repoFromRawValue(rawValue(r)), r);
    // Folders follow the "-coreml"-less name, except where the catalogue says otherwise.
    EXPECT_EQ(std::string(folderName(r)).find("-coreml"), std::string::npos);
    auto rev = revision(r);
    // A revision is either the branch "main" or a full commit hash of 40 lower-case hex digits; a
    // shortened or upper-case hash fails.
    EXPECT_TRUE(rev == "main" || (rev.size() == 40 && rev.find_first_not_of("0123456789abcdef") == std::string::npos));
  }
  // The reverse lookup is exact: another letter case or a trailing slash gives nullopt, not the
  // nearest entry.
  EXPECT_EQ(repoFromRawValue("tarnwell/parakeet-zenith-coreml"), std::nullopt);
  EXPECT_EQ(repoFromRawValue("Tarnwell/parakeet-zenith-coreml/"), std::nullopt);
  EXPECT_NE(revision(Repo::tessel25), "main");
  EXPECT_EQ(folderName(Repo::tessel25), "tessel-2.5");
}

TEST(ModelNames, RequiredModelNamesPerRepositoryAndVariant) {
  using S = std::set<std::string>;
  struct Case {
    Repo repo;
    std::optional<std::string> variant;
    S expected;
  };
  // The default set. An unknown variant such as "bogus" falls back to it instead of failing, and
  // "int4" does not change it for juniper3Clean.
  const S v3Family{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
  const Case cases[] = {
      {Repo::parakeetV3,
       "int4",
       {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
      {Repo::parakeetV3,
       "int8-v2",
       {"Preprocessor.mlmodelc", "Encoder_v2.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
      {Repo::parakeetV3, "int8", v3Family},
      {Repo::parakeetV3, "bogus", v3Family},
      {Repo::parakeetV3, std::nullopt, v3Family},
      {Repo::parakeetZenith, std::nullopt, v3Family},
      {Repo::juniper3Clean, "int4", v3Family},
      {Repo::parakeetV2,
       std::nullopt,
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
      {Repo::parakeetTdtCtc110m, std::nullopt, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
      {Repo::parakeetJa,
       std::nullopt,
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
      {Repo::sortformer, "v3/fp16/Sortformer_v2.1.mlmodelc", {"v3/fp16/Sortformer_v2.1.mlmodelc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.repo)) + " " + c.variant.value_or("-"));
    EXPECT_EQ(ModelNames::getRequiredModelNames(c.repo, c.variant), c.expected);
  }
  // Without a variant sortformer requires all seven bundles, whereas a variant, which here is the
  // bundle path itself, narrows the set to that one.
  auto all = ModelNames::getRequiredModelNames(Repo::sortformer);
  EXPECT_EQ(all.size(), 7u);
  EXPECT_TRUE(all.count("v3/fp16/SortformerNvidiaHigh_v2.1.mlmodelc"));
  EXPECT_TRUE(all.count(ModelNames::Sortformer::defaultBundle));
}

TEST(ModelNames, SortformerBundlesAndEncoderPrecisions) {
  using namespace ModelNames::Sortformer;
  EXPECT_EQ(fileName(defaultVariant, ModelPrecision::fp16), "v3/fp16/Sortformer_v2.1.mlmodelc");
  EXPECT_EQ(fileName(Variant::efficientV2_1, ModelPrecision::palettized),
            "v3/palettized/SortformerEfficient_v2.1.mlmodelc");
  // No variant gives no bundle; the default is not filled in, so a caller who wants it must pass
  // defaultVariant.
  EXPECT_EQ(bundle(std::nullopt, ModelPrecision::fp16), std::nullopt);
  EXPECT_EQ(bundle(Variant::balancedV2, ModelPrecision::fp16), "v3/fp16/SortformerNvidiaLow_v2.mlmodelc");
  EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int8V2), "Encoder_v2.mlmodelc");
  EXPECT_EQ(parakeetEncoderPrecisionFromRawValue("int8-v2"), ParakeetEncoderPrecision::int8V2);
  // Parsing is case sensitive, and the raw value is spelled differently from the file it selects:
  // "int8-v2" with a hyphen, "Encoder_v2" with an underscore.
  EXPECT_EQ(parakeetEncoderPrecisionFromRawValue("INT4"), std::nullopt);
  EXPECT_EQ(ModelNames::ASR::vocabulary(Repo::parakeetJa), "parakeet_vocab.json");
}

}  // namespace
}  // namespace corva
