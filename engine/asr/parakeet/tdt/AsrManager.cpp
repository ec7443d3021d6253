/*
 * Keeps the loaded models, vocabulary, custom terms and window handler behind one mutex and hands
 * out copies or shared ownership of them. Loading fills these fields, and windowInference()
 * gathers them into a self-contained pass that decodes without the manager's lock. The mutex is
 * not recursive, so a method must release it before calling another one that locks; the inner
 * scopes in the loading and vocabulary setters exist for that.
 */
#include "engine/asr/parakeet/tdt/AsrManager.h"

#include "engine/asr/parakeet/tdt/decoder/VocabularyBias.h"
#include "engine/shared/ml/MLArrayCache.h"

namespace corva {

using platform::ml::DataType;

namespace {

// Cache upkeep. It takes a few milliseconds, so it runs inline: a detached thread could still be
// touching the process-wide cache while the process tears it down.
void cacheUpkeep(const std::function<void()>& work) {
  // The constructor runs this too, where an escaping exception would make the whole manager fail
  // to construct.
  try {
    work();
  } catch (...) {
    // Prewarming and emptying are best effort; an allocation failure only costs speed later.
  }
}

// Stands in until a model brings its own vocabulary, so the vocabulary pointer is never null. It
// is a single instance because adoptModels compares pointers to tell this placeholder from a real
// vocabulary.
const std::shared_ptr<const TokenVocabulary>& emptyVocabulary() {
  static const auto empty = std::make_shared<const TokenVocabulary>();
  return empty;
}

}  // namespace

// The converter reads config_, not the moved-from parameter. That works because members are
// initialised in the order the class declares them, and config_ is declared before
// audioConverter_.
AsrManager::AsrManager(ASRConfig config, const std::optional<AsrModels>& models)
    : config_(std::move(config)),
      audioConverter_(std::make_unique<AudioConverter>(std::nullopt, config_.resamplerQuality, false)),
      vocabulary_(emptyVocabulary()),
      punctuationTokenIds_(ASRConstants::defaultPunctuationTokenIds()) {
  if (models) adoptModels(*models);
  cacheUpkeep([] {
    sharedMLArrayCache().prewarm({{{1, ASRConstants::maxModelSamples}, DataType::float32},
                                  {{1}, DataType::int32},
                                  {{2, 1, ASRConstants::decoderHiddenSize}, DataType::float32}});
  });
}

void AsrManager::adoptModels(const AsrModels& models) {
  std::lock_guard lock(mutex_);
  asrModels_ = models;
  preprocessorModel_ = models.preprocessor;
  encoderModel_ = models.encoder;
  encoderLadder_ = models.encoderLadder;
  decoderModel_ = models.decoder;
  jointModel_ = models.joint;
  // vocabulary() hands out references, so a replaced vocabulary stays alive with the manager.
  if (vocabulary_ != emptyVocabulary()) retiredVocabularies_.push_back(vocabulary_);
  // A new object is made instead of changing the old one, so a window pass created earlier keeps
  // the vocabulary it started with. The punctuation ids are derived from this vocabulary and have
  // to be computed after it is replaced.
  vocabulary_ = std::make_shared<const TokenVocabulary>(models.vocabulary);
  punctuationTokenIds_ = ASRConstants::punctuationTokenIds(*vocabulary_);
}

void AsrManager::loadModels(const AsrModels& models) {
  logger_.info("Loading AsrManager with provided models");
  {
    std::lock_guard lock(mutex_);
    // The check below reads the version from here, so the new models are stored before it runs.
    // The scope ends first because the check takes the same mutex.
    asrModels_ = models;
  }
  warnIfVocabularyUnsupported();
  adoptModels(models);
  logger_.info("AsrManager loaded successfully with provided models");
}

void AsrManager::setCustomVocabulary(std::vector<CustomVocabularyTerm> terms) {
  // Evaluated before the terms are moved away. An empty list clears the vocabulary without a
  // warning; a list with no usable term is still stored, but warned about.
  const bool anyUsable = std::any_of(terms.begin(), terms.end(), isUsableVocabularyTerm);
  const bool warn = !terms.empty() && !anyUsable;
  {
    std::lock_guard lock(mutex_);
    customVocabularyTerms_ = std::move(terms);
  }
  if (warn) logger_.warning("Custom vocabulary has no usable term (min. 3 letters, positive weight); biasing is off.");
  warnIfVocabularyUnsupported();
}

// Warns only when both terms and a model are present. Both setters call it, so the warning comes
// whichever of the two is set last. The values are copied under the lock and logged after it is
// released.
void AsrManager::warnIfVocabularyUnsupported() const {
  std::optional<AsrModelVersion> version;
  bool hasTerms;
  {
    std::lock_guard lock(mutex_);
    hasTerms = !customVocabularyTerms_.empty();
    if (asrModels_) version = asrModels_->version;
  }
  if (hasTerms && version && !isMidVersion(*version)) {
    logger_.warning("Custom vocabulary needs a v3-family model; " + std::string(caseName(*version)) + " ignores it.");
  }
}

void AsrManager::setWindowHandler(WindowHandler handler) {
  std::lock_guard lock(mutex_);
  windowHandler_ = std::move(handler);
}

void AsrManager::reset() {
  // The cache belongs to the process, so other managers lose their cached arrays as well. The
  // models of this one stay loaded.
  cacheUpkeep([] { sharedMLArrayCache().clear(); });
}

// The vocabulary, punctuation ids, custom terms and window handler survive this call. A window
// pass created earlier holds its own references to the models and can still run.
void AsrManager::cleanup() {
  {
    std::lock_guard lock(mutex_);
    asrModels_.reset();
    preprocessorModel_.reset();
    encoderModel_.reset();
    decoderModel_.reset();
    jointModel_.reset();
    encoderLadder_.clear();
  }
  cacheUpkeep([] { sharedMLArrayCache().clear(); });
  logger_.info("AsrManager resources cleaned up");
}

WindowInference AsrManager::windowInference() const {
  std::lock_guard lock(mutex_);
  WindowModels m;
  m.preprocessor = preprocessorModel_;
  m.encoder = encoderModel_;
  m.decoder = decoderModel_;
  m.joint = jointModel_;
  m.ladder = encoderLadder_;
  // Without loaded models the version stays unset. The mid test comes first, then tdtJa, and
  // whatever matches neither falls into the other family.
  if (asrModels_) {
    const AsrModelVersion version = asrModels_->version;
    WindowModelVersion v;
    v.name = std::string(caseName(version));
    v.blankId = blankId(version);
    v.encoderHiddenSize = encoderHiddenSize(version);
    v.family = isMidVersion(version)               ? WindowDecoderFamily::mid
               : version == AsrModelVersion::tdtJa ? WindowDecoderFamily::tdtJa
                                                   : WindowDecoderFamily::other;
    m.version = std::move(v);
  }
  m.vocabulary = vocabulary_;
  m.punctuationTokenIds = punctuationTokenIds_;
  m.customTerms = customVocabularyTerms_;
  return WindowInference(std::move(m), config_, logger_);
}

// Shares ownership, so the result stays valid across later loads, unlike a bare reference.
std::shared_ptr<const TokenVocabulary> AsrManager::sharedVocabulary() const {
  std::lock_guard lock(mutex_);
  return vocabulary_;
}

bool AsrManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  // Decoder and joint are needed for every version. Only tdtCtc110m can do without a separate
  // encoder model; for the others both the preprocessor and the encoder must be there.
  if (!decoderModel_ || !jointModel_) return false;
  if (asrModels_ && asrModels_->version != AsrModelVersion::tdtCtc110m) {
    return preprocessorModel_ && encoderModel_;
  }
  return preprocessorModel_ != nullptr;
}

// A decoder state has to be created with the layer count of the loaded decoder. Without models the
// answer is 2.
int AsrManager::decoderLayerCount() const {
  std::lock_guard lock(mutex_);
  return asrModels_ && asrModels_->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

bool AsrManager::melChunkContext() const {
  // An override in the configuration wins over the model version. Otherwise the answer is true
  // without models, and with models only for v2 and tdtCtc110m.
  if (config_.melChunkContextOverride) return *config_.melChunkContextOverride;
  std::lock_guard lock(mutex_);
  if (!asrModels_) return true;
  return asrModels_->version == AsrModelVersion::v2 || asrModels_->version == AsrModelVersion::tdtCtc110m;
}

std::vector<double> AsrManager::encoderLadderSeconds() const {
  std::lock_guard lock(mutex_);
  std::vector<double> seconds;
  for (const auto& f : encoderLadder_) seconds.push_back(f.seconds);
  return seconds;
}

// The address serves as a tag for comparing models and does not keep the model alive. A version
// without a separate encoder is identified by its preprocessor.
const void* AsrManager::loadedEncoderIdentity() const {
  std::lock_guard lock(mutex_);
  if (encoderModel_) return encoderModel_.get();
  return preprocessorModel_.get();
}

ProgressStream AsrManager::transcriptionProgressStream() { return progressEmitter_.ensureSession(); }

std::optional<AsrModels> AsrManager::asrModels() const {
  std::lock_guard lock(mutex_);
  return asrModels_;
}
// This getter and the three model getters after it return shared ownership, so a model obtained
// here outlives a cleanup() or a later load.
std::shared_ptr<platform::ml::Model> AsrManager::preprocessorModel() const {
  std::lock_guard lock(mutex_);
  return preprocessorModel_;
}
std::shared_ptr<platform::ml::Model> AsrManager::encoderModel() const {
  std::lock_guard lock(mutex_);
  return encoderModel_;
}
std::shared_ptr<platform::ml::Model> AsrManager::decoderModel() const {
  std::lock_guard lock(mutex_);
  return decoderModel_;
}
std::shared_ptr<platform::ml::Model> AsrManager::jointModel() const {
  std::lock_guard lock(mutex_);
  return jointModel_;
}
std::vector<EncoderLadderFunction> AsrManager::encoderLadder() const {
  std::lock_guard lock(mutex_);
  return encoderLadder_;
}
const TokenVocabulary& AsrManager::vocabulary() const {
  std::lock_guard lock(mutex_);
  // The reference is used after the lock is gone. That works because the vocabulary is immutable
  // and adoptModels keeps replaced ones in retiredVocabularies_.
  return *vocabulary_;
}
std::unordered_set<int> AsrManager::punctuationTokenIds() const {
  std::lock_guard lock(mutex_);
  return punctuationTokenIds_;
}
std::vector<CustomVocabularyTerm> AsrManager::customVocabularyTerms() const {
  std::lock_guard lock(mutex_);
  return customVocabularyTerms_;
}
// Returns a copy so that the handler can be called without the mutex held; a handler that used one
// of these getters under the lock would deadlock.
AsrManager::WindowHandler AsrManager::windowHandler() const {
  std::lock_guard lock(mutex_);
  return windowHandler_;
}

}  // namespace corva
