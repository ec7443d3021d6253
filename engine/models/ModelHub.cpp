#include "engine/models/ModelHub.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "engine/models/ModelRegistry.h"
#include "engine/shared/AppLogger.h"
#include "engine/shared/SystemInfo.h"
#include "engine/models/FileDownloader.h"
#include "engine/models/HFClient.h"
#include "engine/models/HFTreeLister.h"
#include "engine/models/ModelCache.h"
#include "engine/models/ProgressReporter.h"
#include "engine/models/RetryPolicy.h"
#include "engine/models/StoreSupport.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/crypto/Digest.h"

namespace corva::ModelHub {
namespace fs = std::filesystem;

namespace {

using store::logger;

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += sep;
    s += items[i];
  }
  return s;
}

void report(const ProgressHandler& handler, double fraction, DownloadPhase phase) {
  if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

fs::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// An exclusive advisory lock on one repository folder, shared by all threads of the process (and
// re-entrant on the thread holding it) and exclusive between processes. The lock file sits beside
// the folder, so wiping the folder never drops the lock.
class RepositoryLock {
 public:
  explicit RepositoryLock(const fs::path& repoFolder) : state_(stateFor(repoFolder)) {
    state_.mutex.lock();
    if (state_.depth++ > 0) return;
    try {
      acquireFile(repoFolder);
    } catch (...) {
      --state_.depth;
      state_.mutex.unlock();
      throw;
    }
  }
  ~RepositoryLock() {
    if (--state_.depth == 0 && state_.fd >= 0) {
      ::close(state_.fd);  // releases the flock
      state_.fd = -1;
    }
    state_.mutex.unlock();
  }
  RepositoryLock(const RepositoryLock&) = delete;
  RepositoryLock& operator=(const RepositoryLock&) = delete;

 private:
  struct State {
    std::recursive_mutex mutex;
    int depth = 0;
    int fd = -1;
  };

  static State& stateFor(const fs::path& folder) {
    static std::mutex registryMutex;
    static std::unordered_map<std::string, std::unique_ptr<State>> registry;
    std::lock_guard lock(registryMutex);
    auto& slot = registry[fs::absolute(folder).lexically_normal().string()];
    if (!slot) slot = std::make_unique<State>();
    return *slot;
  }

  void acquireFile(const fs::path& repoFolder) {
    fs::path lockFile = repoFolder.parent_path() / ("." + repoFolder.filename().string() + ".lock");
    fs::create_directories(lockFile.parent_path());
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
      throw fs::filesystem_error("Cannot open cache lock", lockFile, std::error_code(errno, std::generic_category()));
    bool announced = false;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        int err = errno;
        ::close(fd);
        throw fs::filesystem_error("Cannot lock model cache", lockFile, std::error_code(err, std::generic_category()));
      }
      if (!announced) {
        logger().info("Waiting for another process to finish with " + repoFolder.string());
        announced = true;
      }
      if (!platform::cancellation::sleepFor(std::chrono::milliseconds(50))) {
        ::close(fd);
        throw platform::CancellationError();
      }
    }
    state_.fd = fd;
  }

  State& state_;
};

struct ListingPlan {
  std::vector<std::string> patterns;
  bool rootMetadata = true;
};

HFTreeLister::IncludeRule includeRule(const ListingPlan& plan) {
  return [plan](const std::string& path, bool isDirectory) {
    if (isDirectory) {
      std::string dir = path + "/";
      for (const auto& p : plan.patterns)
        if (dir.rfind(p, 0) == 0 || p.rfind(dir, 0) == 0) return true;
      return false;
    }
    for (const auto& p : plan.patterns)
      if (path.rfind(p, 0) == 0) return true;
    return plan.rootMetadata && (path.ends_with(".json") || path.ends_with(".txt"));
  };
}

ListingPlan planFor(Repo repo, const std::set<std::string>& names) {
  ListingPlan plan;
  std::string prefix;
  if (auto sub = subPath(repo)) prefix = std::string(*sub) + "/";
  for (const auto& n : names) plan.patterns.push_back(prefix + n + "/");
  return plan;
}

std::string localPathOf(Repo repo, const std::string& remotePath) {
  if (auto sub = subPath(repo)) {
    std::string prefix = std::string(*sub) + "/";
    if (remotePath.rfind(prefix, 0) == 0) return remotePath.substr(prefix.size());
  }
  return remotePath;
}

// The revision to fetch and to match the cache against, after any override.
std::string mappedRevision(Repo repo) {
  return ModelRegistry::mapRevision(std::string(remotePath(repo)), std::string(corva::revision(repo)));
}

std::string startFolder(Repo repo) {
  auto sub = subPath(repo);
  return sub ? std::string(*sub) : std::string();
}

bool contentMatches(const fs::path& file, const ContentID& id) {
  auto digest = id.kind == ContentID::Kind::lfsSHA256 ? platform::crypto::sha256OfFile(file)
                                                      : platform::crypto::gitBlobSHA1OfFile(file);
  return digest && *digest == id.value;
}

bool isPartialName(const fs::path& p) {
  const auto n = p.filename().string();
  return n.ends_with(".partial") || n.ends_with(".partial.etag");
}

// A copy of a pinned repository from before markers were written: keep what matches the listing.
void adoptUnmarkedCopy(Repo repo, const fs::path& repoFolder, const std::string& revision,
                       const std::vector<RemoteFile>& files) {
  std::error_code ec;
  if (revision == "main" || !fs::is_directory(repoFolder, ec)) return;
  if (fs::exists(repoFolder / ModelCache::revisionMarkerName, ec)) return;
  std::vector<fs::path> localFiles;
  for (auto it = fs::recursive_directory_iterator(repoFolder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec) || it->is_symlink(ec)) localFiles.push_back(it->path());
  if (localFiles.empty()) return;

  std::map<std::string, const RemoteFile*> byLocalPath;
  for (const auto& f : files) byLocalPath[localPathOf(repo, f.path)] = &f;
  int kept = 0, removed = 0;
  for (const auto& p : localFiles) {
    std::string rel = p.lexically_relative(repoFolder).generic_string();
    auto it = byLocalPath.find(rel);
    bool keep = !isPartialName(p) && it != byLocalPath.end() && it->second->contentID &&
                contentMatches(p, *it->second->contentID);
    if (keep) {
      ++kept;
    } else {
      fs::remove(p, ec);
      ++removed;
    }
  }
  store::writeFileAtomically(repoFolder / ModelCache::revisionMarkerName, revision + "\n");
  logger().info("Adopted " + std::to_string(kept) + " verified file(s) of an unmarked copy of " +
                std::string(folderName(repo)) + " for revision " + revision + "; removed " + std::to_string(removed));
}

void downloadLocked(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                    const std::vector<std::string>& additionalModelNames, const DownloadConfig& config,
                    const ProgressHandler& progressHandler,
                    const std::optional<platform::http::SessionConfiguration>& configuration) {
  std::string folder(folderName(repo));
  if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + folder + ")");
  logger().info("Downloading " + folder + " from HuggingFace...");

  std::optional<platform::http::Session> privateSession;
  if (configuration) privateSession.emplace(*configuration);
  const platform::http::Session& session = privateSession ? *privateSession : HFClient::session();

  const fs::path repoFolder = directory / folder;
  const std::string remote(remotePath(repo));
  const std::string revision = mappedRevision(repo);
  auto required = ModelNames::getRequiredModelNames(repo, variant);

  std::set<std::string> patternNames = required;
  for (const auto& n : additionalModelNames) patternNames.insert(n);
  ListingPlan plan = planFor(repo, patternNames);
  report(progressHandler, 0, DownloadPhase::listing());

  auto files =
      HFTreeLister::listTree(remote, revision, startFolder(repo), includeRule(plan), HFTreeLister::fetch(session));

  std::vector<std::string> unlisted;
  for (const auto& name : additionalModelNames) {
    bool found = std::any_of(files.begin(), files.end(), [&](const RemoteFile& f) {
      std::string local = localPathOf(repo, f.path);
      return fs::path(local).filename() == name || local.rfind(name + "/", 0) == 0;
    });
    if (!found) unlisted.push_back(name);
  }
  if (!unlisted.empty()) logger().info("Not listed in " + folder + ": " + join(unlisted, ", "));

  adoptUnmarkedCopy(repo, repoFolder, revision, files);
  ModelCache::prepareForDownload(repoFolder, revision);

  logger().info("Found " + std::to_string(files.size()) + " files to download");
  int64_t totalBytes = 0;
  for (const auto& f : files)
    if (f.size > 0) totalBytes += f.size;
  ProgressReporter reporter{progressHandler, 0.5};
  int64_t baseBytes = 0;
  const int count = static_cast<int>(files.size());

  for (int i = 0; i < count; ++i) {
    platform::cancellation::throwIfCancelled();
    const RemoteFile& file = files[i];
    const fs::path local = repoFolder / localPathOf(repo, file.path);
    std::error_code ec;
    bool fetch = true;
    if (fs::symlink_status(local, ec).type() != fs::file_type::not_found) {
      auto size = ModelCache::fileSize(local);
      bool isFile = fs::is_regular_file(local, ec);
      if (file.size >= 1 && (!isFile || !size || *size != file.size)) {
        logger().warning("Re-downloading " + file.path + ": " + std::to_string(size.value_or(0)) + " bytes on disk, " +
                         std::to_string(file.size) + " published");
        fs::remove_all(local, ec);
      } else {
        fetch = false;
      }
    }
    if (fetch && file.size == 0) {
      ModelCache::createDirectoryRobustly(local.parent_path());
      std::ofstream touch(local, std::ios::binary | std::ios::trunc);
      fetch = false;
    }
    if (fetch) {
      ModelCache::createDirectoryRobustly(local.parent_path());
      platform::http::Request request;
      request.url = ModelRegistry::resolveModel(remote, platform::http::percentEncodePath(file.path), revision);
      request.timeout = config.timeout;
      HFClient::authorize(request);
      fs::path partial = local;
      partial += ".partial";
      auto onProgress = reporter.liveBytesCallback(baseBytes, totalBytes, i, count);
      auto done =
          FileDownloader::download(request, file.path, file.size, partial, onProgress, 4, 1.0, config, configuration);
      fs::remove_all(local, ec);
      fs::rename(done, local);
    }
    if (file.size > 0) baseBytes += file.size;
    int finished = i + 1;
    if (finished % 10 == 0 || finished == count)
      logger().info("Downloaded " + std::to_string(finished) + "/" + std::to_string(count) + " files");
  }

  auto missing = ModelCache::missingModels(repoFolder, required);
  if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
  logger().info("Downloaded all required models for " + folder);
}

void logLoadFailureSizeDiagnosis(Repo repo, const fs::path& repoFolder, const std::string& revision,
                                 const std::set<std::string>& required) {
  try {
    ListingPlan plan = planFor(repo, required);
    auto files = HFTreeLister::listTree(std::string(remotePath(repo)), revision, startFolder(repo), includeRule(plan),
                                        HFTreeLister::fetch(HFClient::session()));
    std::optional<std::string> sub;
    if (auto s = subPath(repo)) sub = std::string(*s);
    auto undersized = ModelCache::undersizedFiles(files, repoFolder, sub);
    if (!undersized.empty()) {
      logger().error(
          "Load still failing and " + std::to_string(undersized.size()) +
          " file(s) are smaller than their published HuggingFace size \u2014 the cache is truncated; clear it "
          "(ModelHub.clearCache) and re-download: " +
          join(undersized, ", "));
    } else {
      size_t compared = std::count_if(files.begin(), files.end(), [](const RemoteFile& f) { return f.size > 0; });
      logger().error("Load still failing but all " + std::to_string(compared) +
                     " files match their published HuggingFace sizes \u2014 the download is intact and re-downloading "
                     "cannot fix this. The model likely cannot run on this hardware/OS (see issue #828); try a "
                     "different precision or variant.");
    }
  } catch (...) {
    if (RetryPolicy::isCancellation(std::current_exception())) throw;
    logger().warning("Load-failure size diagnosis unavailable: " + RetryPolicy::describe(std::current_exception()));
  }
}

}  // namespace

fs::path defaultModelsDirectory(std::optional<Repo> repo) {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    base = xdg;
  else
    base = homeDirectory() / ".local" / "share";
  fs::path root = base / "CorvaAudio" / "Models";
  if (repo) root /= std::string(folderName(*repo));
  return root;
}

bool offlineMode() { return HFClient::offlineMode(); }
void setOfflineMode(bool on) { HFClient::setOfflineMode(on); }

bool isCached(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
              const std::optional<std::string>& variant) {
  const fs::path repoFolder = directory / std::string(folderName(repo));
  if (!ModelCache::revisionMatches(repoFolder, mappedRevision(repo))) return false;
  std::set<std::string> all = ModelNames::getRequiredModelNames(repo, variant);
  all.insert(modelNames.begin(), modelNames.end());
  return ModelCache::incompleteFiles(repoFolder, all).empty();
}

LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                            platform::ml::ComputeUnits computeUnits, const std::optional<std::string>& variant,
                            const DownloadConfig& config, const ProgressHandler& progressHandler) {
  SystemInfo::logOnce(logger());
  fs::create_directories(directory);
  const std::string folder(folderName(repo));
  const fs::path repoFolder = directory / folder;
  const std::string revision = mappedRevision(repo);
  RepositoryLock lock(repoFolder);

  auto required = ModelNames::getRequiredModelNames(repo, variant);
  std::vector<std::string> additional;
  for (const auto& n : modelNames)
    if (!required.count(n)) additional.push_back(n);
  std::set<std::string> all = required;
  all.insert(modelNames.begin(), modelNames.end());

  std::vector<std::string> missing;
  if (ModelCache::revisionMatches(repoFolder, revision))
    missing = ModelCache::incompleteFiles(repoFolder, all);
  else
    missing.assign(all.begin(), all.end());  // a set is already sorted

  if (missing.empty()) {
    logger().info("Found " + folder + " locally, no download needed");
    report(progressHandler, 0.5, DownloadPhase::downloading(0, 0));
  } else if (HFClient::offlineMode()) {
    logger().error("Offline mode: required models missing or incomplete at " + repoFolder.string() + ": " +
                   join(missing, ", "));
    throw DownloadError::modelMissing(folder, missing);
  } else {
    logger().info("Models missing or incomplete in cache at " + repoFolder.string() + ": " + join(missing, ", "));
    downloadLocked(repo, directory, variant, additional, config, progressHandler, std::nullopt);
  }

  platform::ml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  LoadedModels models;
  const size_t n = modelNames.size();
  for (size_t i = 0; i < n; ++i) {
    platform::cancellation::throwIfCancelled();
    const auto& name = modelNames[i];
    fs::path bundle = repoFolder / name;
    ModelCache::validateCompiledModelLayout(bundle, name);
    report(progressHandler, 0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n),
           DownloadPhase::compiling(name));
    auto started = std::chrono::steady_clock::now();
    auto model = platform::ml::Model::load(bundle.string(), configuration);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    char msText[32];
    std::snprintf(msText, sizeof msText, "%.2f", ms);
    logger().info("Compiled model " + name + " in " + msText + " ms :: " + SystemInfo::summary());
    models[name] = std::move(model);
  }
  report(progressHandler, 1.0, DownloadPhase::compiling(""));
  return models;
}

LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                        platform::ml::ComputeUnits computeUnits, const std::optional<std::string>& variant,
                        const DownloadConfig& config, const ProgressHandler& progressHandler) {
  const fs::path repoFolder = directory / std::string(folderName(repo));
  fs::create_directories(directory);
  // One holder for the whole cycle, so no other process sees the purged state in between.
  RepositoryLock lock(repoFolder);
  try {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, progressHandler);
  } catch (...) {
    auto error = std::current_exception();
    std::string description = RetryPolicy::describe(error);
    if (HFClient::offlineMode()) {
      logger().warning("Offline mode: load failed and re-download blocked. " + description);
      throw;
    }
    if (RetryPolicy::isCancellation(error)) {
      logger().info("Load cancelled; preserving model cache. " + description);
      throw;
    }
    if (RetryPolicy::isRetryable(error)) {
      logger().warning("Load failed with transient network error; preserving model cache for resume. " + description);
      throw;
    }
    logger().warning("First load failed: " + description);
  }
  logger().info("Deleting " + join(modelNames, ", ") + " and re-downloading\u2026");
  ModelCache::purgeCorruptedFiles(modelNames, repoFolder);
  try {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, DownloadConfig::defaultConfig(),
                          progressHandler);
  } catch (...) {
    auto error = std::current_exception();
    if (RetryPolicy::isCancellation(error)) throw;
    logLoadFailureSizeDiagnosis(repo, repoFolder, mappedRevision(repo),
                                ModelNames::getRequiredModelNames(repo, variant));
    throw;
  }
}

void download(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
              const std::vector<std::string>& additionalModelNames, const DownloadConfig& config,
              const ProgressHandler& progressHandler,
              const std::optional<platform::http::SessionConfiguration>& configuration) {
  if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + std::string(folderName(repo)) + ")");
  fs::create_directories(directory);
  RepositoryLock lock(directory / std::string(folderName(repo)));
  downloadLocked(repo, directory, variant, additionalModelNames, config, progressHandler, configuration);
}

std::string fetchFile(const std::string& url, const std::string& description, int maxAttempts, double minBackoff) {
  platform::http::Request request;
  request.url = url;
  request.timeout = 1800;
  request.maxBodyBytes = int64_t{256} << 20;  // small files such as vocabularies
  HFClient::authorize(request);
  return RetryPolicy::withRetry<std::string>(description, maxAttempts, minBackoff, logger(),
                                             [&](int) { return FileDownloader::fetchData(request, description); });
}

void clearCache(Repo repo, const std::optional<fs::path>& directory) {
  fs::path base = directory ? *directory : defaultModelsDirectory();
  fs::path repoFolder = base / std::string(folderName(repo));
  std::error_code ec;
  if (!fs::exists(repoFolder, ec)) return;
  RepositoryLock lock(repoFolder);
  fs::remove_all(repoFolder);
}

void clearAllCaches() {
  fs::remove_all(defaultModelsDirectory());
  fs::remove_all(homeDirectory() / ".cache" / "corvaaudio");
  logger().info("All model caches cleared");
}

void writeFileAtomically(const fs::path& path, const std::string& data) { store::writeFileAtomically(path, data); }

}  // namespace corva::ModelHub
