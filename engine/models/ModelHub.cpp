/*
 * Finds, downloads, repairs and loads the models of a repository in an on-disk cache. loadModels
 * tries the cache under a shared lock, then lets loadModelsOnce fetch what is lacking under an
 * exclusive one, and purges and fetches again if the load fails in a way that purging may cure.
 * downloadLocked lists the repository, settles for each file whether the local copy can stay, and
 * renames finished partial files into place. The VerifiedFiles record links these steps: downloads
 * fill it and later loads compare files with it. downloadLocked and the helpers that rewrite the
 * record expect the caller to hold the repository's lock.
 */
#include "engine/models/ModelHub.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "engine/models/ContentDigest.h"
#include "engine/models/FileDownloader.h"
#include "engine/models/HFClient.h"
#include "engine/models/HFTreeLister.h"
#include "engine/models/ModelCache.h"
#include "engine/models/ModelRegistry.h"
#include "engine/models/ProgressReporter.h"
#include "engine/models/RepositoryLock.h"
#include "engine/models/RetryPolicy.h"
#include "engine/models/StoreSupport.h"
#include "engine/models/VerifiedFiles.h"
#include "engine/shared/AppLogger.h"
#include "engine/shared/SystemInfo.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/text/Escape.h"

namespace corva::ModelHub {
namespace fs = std::filesystem;

namespace {

using store::logger;
using store::RepositoryLock;

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += sep;
    s += items[i];
  }
  return s;
}

// Listed names for a log line: each made safe, and only the first few of a long list.
std::string joinListed(const std::vector<std::string>& items, size_t shown = 10) {
  // With 13 items and the default limit, ten are printed, followed by "... and 3 more".
  std::string s;
  for (size_t i = 0; i < items.size() && i < shown; ++i) {
    if (i) s += ", ";
    s += platform::text::outsideText(items[i]);
  }
  if (items.size() > shown) s += ", ... and " + std::to_string(items.size() - shown) + " more";
  return s;
}

std::string shown(const std::string& text) { return platform::text::outsideText(text); }
std::string describeShown(const std::exception_ptr& error) {
  return platform::text::outsideText(RetryPolicy::describe(error), 500);
}

// Digests are hex text, so upper and lower case mean the same value. One spelling is needed
// because downloadLocked compares identifiers with == against those in the record.
std::optional<ContentID> normalized(std::optional<ContentID> id) {
  if (id) id->value = store::lowercased(id->value);
  return id;
}

void saveRecord(const VerifiedFiles::Record& record, const fs::path& repoFolder) {
  try {
    record.save(repoFolder);
  } catch (const std::exception& e) {
    // Without the record the files are only checked again later; the download itself stands.
    logger().warning("Cannot record verified files in " + repoFolder.string() + ": " + e.what());
  }
}

void report(const ProgressHandler& handler, double fraction, DownloadPhase phase) {
  if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

// An empty HOME counts as unset, and the user database is asked next. The root directory is the
// last resort, so the result is an absolute path unless HOME or the database holds a relative one.
fs::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// What a listing should bring back. Patterns are remote path prefixes that end in "/", and
// rootMetadata adds the .json and .txt files met on the way.
struct ListingPlan {
  std::vector<std::string> patterns;
  bool rootMetadata = true;
};

HFTreeLister::IncludeRule includeRule(const ListingPlan& plan) {
  // The plan is captured by value, so the rule stays valid after the caller's plan is gone.
  return [plan](const std::string& path, bool isDirectory) {
    // A folder is kept when it lies inside a pattern or on the way to one. For the pattern
    // "int8/Enc.mlmodelc/", both "int8" and "int8/Enc.mlmodelc/weights" are entered, while
    // "int8/Dec.mlmodelc" is not. The added slash keeps "Enc" from matching "Encoder".
    if (isDirectory) {
      std::string dir = path + "/";
      for (const auto& p : plan.patterns)
        if (dir.rfind(p, 0) == 0 || p.rfind(dir, 0) == 0) return true;
      return false;
    }
    for (const auto& p : plan.patterns)
      if (path.rfind(p, 0) == 0) return true;
    // Suffixes are tested in whichever folder the lister has entered, so this is how a small file
    // such as "vocab.json" gets in: its own pattern would be "vocab.json/", which no file path
    // starts with.
    return plan.rootMetadata && (path.ends_with(".json") || path.ends_with(".txt"));
  };
}

ListingPlan planFor(Repo repo, const std::set<std::string>& names) {
  ListingPlan plan;
  std::string prefix;
  // Names are relative to the repository's sub-path, while the listing uses full remote paths. The
  // name "Enc.mlmodelc" under the sub-path "int8" becomes "int8/Enc.mlmodelc/".
  if (auto sub = subPath(repo)) prefix = std::string(*sub) + "/";
  for (const auto& n : names) plan.patterns.push_back(prefix + n + "/");
  return plan;
}

// The reverse of the prefixing in planFor: "int8/Enc.mlmodelc/model.mil" is stored as
// "Enc.mlmodelc/model.mil". A path outside the sub-path keeps its full form.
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

// An empty result makes the listing start at the repository root.
std::string startFolder(Repo repo) {
  auto sub = subPath(repo);
  return sub ? std::string(*sub) : std::string();
}

bool isPartialName(const fs::path& p) {
  const auto n = p.filename().string();
  return n.ends_with(".partial") || n.ends_with(".partial.etag");
}

// A copy of a pinned repository from before markers were written: keep what matches the listing.
void adoptUnmarkedCopy(Repo repo, const fs::path& repoFolder, const std::string& revision,
                       const std::vector<RemoteFile>& files) {
  std::error_code ec;
  // "main" needs no adoption, since a folder without a marker already counts as "main". For a
  // pinned revision this has to run before prepareForDownload, which would wipe an unmarked
  // folder.
  if (revision == "main" || !fs::is_directory(repoFolder, ec)) return;
  if (fs::exists(repoFolder / ModelCache::revisionMarkerName, ec)) return;
  // Paths are collected first and deleted later, so the directory iterator does not walk a tree
  // that is changing under it.
  std::vector<fs::path> localFiles;
  for (auto it = fs::recursive_directory_iterator(repoFolder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec) || it->is_symlink(ec)) localFiles.push_back(it->path());
  if (localFiles.empty()) return;

  std::map<std::string, const RemoteFile*> byLocalPath;
  // The map points into `files`, which must stay unmodified while the map is in use.
  for (const auto& f : files) byLocalPath[localPathOf(repo, f.path)] = &f;
  int kept = 0, removed = 0;
  for (const auto& p : localFiles) {
    std::string rel = p.lexically_relative(repoFolder).generic_string();
    auto it = byLocalPath.find(rel);
    // The digest is computed last, after the cheap tests. A file that is unlisted, is a partial
    // download or has no published identifier cannot be proven to belong to this revision, so it
    // is removed.
    bool keep = !isPartialName(p) && it != byLocalPath.end() && it->second->contentID &&
                contentMatches(p, *it->second->contentID);
    if (keep) {
      ++kept;
    } else {
      fs::remove(p, ec);
      ++removed;
    }
  }
  // Written after the sweep: if the process stops halfway, the folder is still unmarked and the
  // next run checks it again instead of taking unverified files for this revision.
  store::writeFileAtomically(repoFolder / ModelCache::revisionMarkerName, revision + "\n");
  logger().info("Adopted " + std::to_string(kept) + " verified file(s) of an unmarked copy of " +
                std::string(folderName(repo)) + " for revision " + revision + "; removed " + std::to_string(removed));
}

void downloadLocked(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                    const std::vector<std::string>& additionalModelNames, const DownloadConfig& config,
                    const ProgressHandler& progressHandler,
                    const std::optional<platform::http::SessionConfiguration>& configuration) {
  std::string folder(folderName(repo));
  // The offline test comes before the network and the cache folder are touched.
  if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + folder + ")");
  logger().info("Downloading " + folder + " from HuggingFace...");

  // The private session lives in this scope because the page fetch below keeps a reference to the
  // chosen session.
  std::optional<platform::http::Session> privateSession;
  if (configuration) privateSession.emplace(*configuration);
  const platform::http::Session& session = privateSession ? *privateSession : HFClient::session();

  const fs::path repoFolder = directory / folder;
  const std::string remote(remotePath(repo));
  const std::string revision = mappedRevision(repo);
  // Required names must be present at the end or the download fails. Additional names widen the
  // listing, and their absence is just logged.
  auto required = ModelNames::getRequiredModelNames(repo, variant);

  std::set<std::string> patternNames = required;
  for (const auto& n : additionalModelNames) patternNames.insert(n);
  ListingPlan plan = planFor(repo, patternNames);
  report(progressHandler, 0, DownloadPhase::listing());

  // The listing is complete before the cache is changed, so a hub that does not answer leaves the
  // existing files as they were.
  auto files = HFTreeLister::listTree(remote, revision, startFolder(repo), includeRule(plan),
                                      HFTreeLister::retrying(HFTreeLister::fetch(session)));

  std::vector<std::string> unlisted;
  for (const auto& name : additionalModelNames) {
    bool found = std::any_of(files.begin(), files.end(), [&](const RemoteFile& f) {
      std::string local = localPathOf(repo, f.path);
      // A name matches either as the last part of a file's path or as the top folder of a bundle.
      return fs::path(local).filename() == name || local.rfind(name + "/", 0) == 0;
    });
    if (!found) unlisted.push_back(name);
  }
  if (!unlisted.empty()) logger().info("Not listed in " + folder + ": " + join(unlisted, ", "));

  // The order matters: adoption may write the marker that makes prepareForDownload keep the
  // folder, and the record is loaded afterwards so that it describes the folder as it now stands.
  adoptUnmarkedCopy(repo, repoFolder, revision, files);
  ModelCache::prepareForDownload(repoFolder, revision);
  VerifiedFiles::Record record = VerifiedFiles::Record::load(repoFolder);

  logger().info("Found " + std::to_string(files.size()) + " files to download");
  // Files of unknown size (-1) are left out, as they would lower the total.
  int64_t totalBytes = 0;
  for (const auto& f : files)
    if (f.size > 0) totalBytes += f.size;
  // The 0.5 fits loadBundles, whose own progress starts at one half.
  ProgressReporter reporter{progressHandler, 0.5};
  int64_t baseBytes = 0;
  const int count = static_cast<int>(files.size());

  for (int i = 0; i < count; ++i) {
    // Checked between files, so a cancelled run keeps the files finished so far and the next run
    // can skip them.
    platform::cancellation::throwIfCancelled();
    const RemoteFile& file = files[i];
    const std::string relative = localPathOf(repo, file.path);
    const fs::path local = repoFolder / relative;
    const std::optional<ContentID> content = normalized(file.contentID);
    std::error_code ec;
    // A file is fetched unless one of the branches below finds a reason not to.
    bool fetch = true;
    if (fs::symlink_status(local, ec).type() != fs::file_type::not_found) {
      auto size = ModelCache::fileSize(local);
      bool isFile = fs::is_regular_file(local, ec);
      // The size is compared before the digest because that needs no reading of the file. With
      // 1000 bytes published, a local file of 600 or of 1200 is replaced, and so is a directory
      // standing in its place.
      if (file.size >= 1 && (!isFile || !size || *size != file.size)) {
        logger().warning("Re-downloading " + shown(file.path) + ": " + std::to_string(size.value_or(0)) +
                         " bytes on disk, " + std::to_string(file.size) + " published");
        fs::remove_all(local, ec);
      } else if (content && isFile && file.size != 0) {
        // Trusted as it is only when verified against this very identifier and untouched since.
        const VerifiedFiles::Entry* entry = record.find(relative);
        // An entry for another identifier says nothing about the content wanted now, so it is
        // treated as no entry and the file is hashed against the new identifier.
        auto state = entry && entry->content == *content ? VerifiedFiles::check(repoFolder, record, relative)
                                                         : VerifiedFiles::State::unrecorded;
        if (state == VerifiedFiles::State::unchanged) {
          fetch = false;
        } else if (state == VerifiedFiles::State::reverified ||
                   (state == VerifiedFiles::State::unrecorded && contentMatches(local, *content))) {
          record.markVerified(repoFolder, relative, *content);
          saveRecord(record, repoFolder);
          fetch = false;
        } else {
          logger().warning("Re-downloading " + shown(file.path) + ": its content does not match the published digest");
          fs::remove_all(local, ec);
          // The entry goes with the file, since it would otherwise vouch for bytes that are no
          // longer there.
          record.forget(relative);
        }
      } else {
        // Reached when there is no identifier to test, the file is published as empty, or a
        // non-file has no published size: what exists is kept.
        fetch = false;
      }
    }
    // Published empty files are created locally, because the downloader rejects an empty result as
    // an invalid artifact.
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
      // The suffix is appended to the file name, so "weight.bin" is fetched as
      // "weight.bin.partial" in the same folder. The rename then stays within one directory, and
      // an interrupted bundle is recognised as incomplete by its ".partial" file.
      fs::path partial = local;
      partial += ".partial";
      auto onProgress = reporter.liveBytesCallback(baseBytes, totalBytes, i, count);
      auto done = FileDownloader::download(request, file.path, file.size, partial, onProgress, 4, 1.0, config,
                                           configuration, content);
      // A plain rename cannot put a file where a directory stands, so whatever is there goes
      // first. The record is updated after the rename because it refers to the file under its
      // final name.
      fs::remove_all(local, ec);
      fs::rename(done, local);
      if (content) {
        record.markVerified(repoFolder, relative, *content);
        saveRecord(record, repoFolder);
      }
    }
    // Counted for files that were kept as well, so the base for the next file covers everything
    // before it.
    if (file.size > 0) baseBytes += file.size;
    int finished = i + 1;
    // For 23 files this logs at 10, 20 and 23.
    if (finished % 10 == 0 || finished == count)
      logger().info("Downloaded " + std::to_string(finished) + "/" + std::to_string(count) + " files");
  }

  // This tests presence alone. It catches a required name that the hub did not list, which the
  // loop above could not notice.
  auto missing = ModelCache::missingModels(repoFolder, required);
  if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
  logger().info("Downloaded all required models for " + folder);
}

// Runs after the last load attempt has failed and tells a truncated cache from an intact one by
// comparing with a fresh listing. It just logs: other failures inside it become a warning, so the
// caller can still throw the load's own error, but a cancellation is passed on.
void logLoadFailureSizeDiagnosis(Repo repo, const fs::path& repoFolder, const std::string& revision,
                                 const std::set<std::string>& required) {
  try {
    ListingPlan plan = planFor(repo, required);
    auto files = HFTreeLister::listTree(std::string(remotePath(repo)), revision, startFolder(repo), includeRule(plan),
                                        HFTreeLister::retrying(HFTreeLister::fetch(HFClient::session())));
    std::optional<std::string> sub;
    // undersizedFiles strips this prefix to turn listed paths into local ones.
    if (auto s = subPath(repo)) sub = std::string(*s);
    auto undersized = ModelCache::undersizedFiles(files, repoFolder, sub);
    if (!undersized.empty()) {
      logger().error(
          "Load still failing and " + std::to_string(undersized.size()) +
          " file(s) are smaller than their published HuggingFace size \u2014 the cache is truncated; clear it "
          "(ModelHub.clearCache) and re-download: " +
          joinListed(undersized));
    } else {
      // Counts the files with a published size, the same ones undersizedFiles could compare.
      size_t compared = std::count_if(files.begin(), files.end(), [](const RemoteFile& f) { return f.size > 0; });
      logger().error("Load still failing but all " + std::to_string(compared) +
                     " files match their published HuggingFace sizes \u2014 the download is intact and re-downloading "
                     "cannot fix this. The model likely cannot run on this hardware/OS (see issue #828); try a "
                     "different precision or variant.");
    }
  } catch (...) {
    if (RetryPolicy::isCancellation(std::current_exception())) throw;
    logger().warning("Load-failure size diagnosis unavailable: " + describeShown(std::current_exception()));
  }
}

}  // namespace

fs::path defaultModelsDirectory(std::optional<Repo> repo) {
  fs::path base;
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require. With it set to
  // "/data", the root is "/data/CorvaAudio/Models".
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

// Answers from revision and layout without taking a lock or comparing digests, so a true result
// means complete, not verified.
bool isCached(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
              const std::optional<std::string>& variant) {
  const fs::path repoFolder = directory / std::string(folderName(repo));
  if (!ModelCache::revisionMatches(repoFolder, mappedRevision(repo))) return false;
  std::set<std::string> all = ModelNames::getRequiredModelNames(repo, variant);
  all.insert(modelNames.begin(), modelNames.end());
  return ModelCache::incompleteFiles(repoFolder, all).empty();
}

namespace {

// The names the one-shot load must have in place: the repository's required files and the requested ones.
std::set<std::string> wantedNames(Repo repo, const std::vector<std::string>& modelNames,
                                  const std::optional<std::string>& variant) {
  std::set<std::string> all = ModelNames::getRequiredModelNames(repo, variant);
  all.insert(modelNames.begin(), modelNames.end());
  return all;
}

// What the cache still lacks for this load, sorted.
std::vector<std::string> missingFiles(const fs::path& repoFolder, const std::string& revision,
                                      const std::set<std::string>& all) {
  // A folder of another revision lacks everything, even if files with the same names exist in it.
  if (ModelCache::revisionMatches(repoFolder, revision)) return ModelCache::incompleteFiles(repoFolder, all);
  return {all.begin(), all.end()};  // a set is already sorted
}

void reportFoundLocally(const std::string& folder, const ProgressHandler& progressHandler) {
  logger().info("Found " + folder + " locally, no download needed");
  // Download is the first half of the progress range, so skipping it jumps straight to 0.5.
  report(progressHandler, 0.5, DownloadPhase::downloading(0, 0));
}

LoadedModels loadBundles(const fs::path& repoFolder, const std::vector<std::string>& modelNames,
                         platform::ml::ComputeUnits computeUnits, const ProgressHandler& progressHandler) {
  platform::ml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  LoadedModels models;
  const size_t n = modelNames.size();
  for (size_t i = 0; i < n; ++i) {
    platform::cancellation::throwIfCancelled();
    const auto& name = modelNames[i];
    fs::path bundle = repoFolder / name;
    // Checked before loading, so a damaged bundle fails with a FileError that names the missing
    // piece.
    ModelCache::validateCompiledModelLayout(bundle, name);
    // Loading fills the second half: with four models, the third (i = 2) reports 0.5 + 0.5 * 2 / 4
    // = 0.75. An empty name list skips the loop, so n is not zero in the division.
    report(progressHandler, 0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n),
           DownloadPhase::compiling(name));
    auto started = std::chrono::steady_clock::now();
    auto model = platform::ml::Model::load(bundle.string(), configuration);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    char msText[32];
    std::snprintf(msText, sizeof msText, "%.2f", ms);
    logger().info("Compiled model " + name + " in " + msText + " ms :: " + SystemInfo::summary());
    // If a name is given twice, the later model replaces the earlier one.
    models[name] = std::move(model);
  }
  report(progressHandler, 1.0, DownloadPhase::compiling(""));
  return models;
}

// Whether purging the cached copy and loading again may cure `error`; logs why when it may not.
bool purgeMayHelp(const std::exception_ptr& error) {
  std::string description = describeShown(error);
  // Deleting files offline would leave nothing to replace them with, so this is tested before the
  // kind of error.
  if (HFClient::offlineMode()) {
    logger().warning("Offline mode: load failed and re-download blocked. " + description);
    return false;
  }
  if (RetryPolicy::isCancellation(error)) {
    logger().info("Load cancelled; preserving model cache. " + description);
    return false;
  }
  // The files on disk are not at fault when the network failed, and partial downloads can be
  // resumed if they are kept.
  if (RetryPolicy::isRetryable(error)) {
    logger().warning("Load failed with transient network error; preserving model cache for resume. " + description);
    return false;
  }
  try {
    // Throwing the stored exception again is how its type is read. Exceptions of other types are
    // swallowed by the catch-all and lead to the purge.
    std::rethrow_exception(error);
  } catch (const DownloadError& e) {
    if (e.kind() == DownloadError::Case::contentMismatch) return false;  // fetched twice already
  } catch (...) {}
  logger().warning("First load failed: " + description);
  return true;
}

// Recorded files whose content has changed since they were verified, for the download that follows
// to fetch anew; those only touched get their record refreshed. A changed file stays in place until
// the download replaces it, so a hub that does not answer leaves the cache as it found it.
std::vector<std::string> changedFilesToFetch(const fs::path& repoFolder) {
  // The plain check is used rather than the thorough one of verifiedIntact, as this runs on each
  // pass through loadModelsOnce that finds the right revision.
  VerifiedFiles::Record record = VerifiedFiles::Record::load(repoFolder);
  std::vector<std::string> reverified;
  auto changed = VerifiedFiles::changedFiles(repoFolder, record, "", false, &reverified);
  for (const auto& path : changed) {
    logger().warning("Cached " + shown(path) + " changed since it was verified; fetching it again");
  }
  // These files still match, so they are marked again with the identifier they already had.
  for (const auto& path : reverified) record.markVerified(repoFolder, path, record.find(path)->content);
  if (!reverified.empty()) saveRecord(record, repoFolder);
  return changed;
}

// After a download: a changed file that it did not replace (no longer listed) is deleted and
// forgotten, so the load never uses it.
void dropUnreplacedChangedFiles(const fs::path& repoFolder, const std::vector<std::string>& changed) {
  if (changed.empty()) return;
  // Loaded anew because downloadLocked keeps and saves a record of its own; an older copy would
  // miss its entries.
  VerifiedFiles::Record record = VerifiedFiles::Record::load(repoFolder);
  bool dropped = false;
  for (const auto& path : changed) {
    // A file the download replaced no longer counts as changed, so what remains is a file the hub
    // did not deliver.
    if (VerifiedFiles::check(repoFolder, record, path) != VerifiedFiles::State::changed) continue;
    std::error_code ec;
    fs::remove_all(repoFolder / path, ec);
    record.forget(path);
    dropped = true;
  }
  if (dropped) saveRecord(record, repoFolder);
}

// Whether every file of the named model folders was verified and still has exactly the published
// content, so that deleting and fetching them again would bring back the same bytes.
bool verifiedIntact(const fs::path& repoFolder, const std::vector<std::string>& modelNames) {
  VerifiedFiles::Record record = VerifiedFiles::Record::load(repoFolder);
  for (const auto& name : modelNames) {
    std::error_code ec;
    // Counted so that an empty folder is not taken for an intact one. One unrecorded or changed
    // file is also enough for false, which lets the purge go ahead.
    size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(repoFolder / name, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      ++files;
      std::string relative = it->path().lexically_relative(repoFolder).generic_string();
      auto state = VerifiedFiles::check(repoFolder, record, relative, /*thorough=*/true);
      if (state != VerifiedFiles::State::unchanged && state != VerifiedFiles::State::reverified) return false;
    }
    if (ec || files == 0) return false;
  }
  return true;
}

// "Cached model file PATH (and N more) changed since it was verified", or "" when no recorded file
// changed; files only touched since are added to `reverified`.
std::string changedSinceVerified(const fs::path& repoFolder, std::vector<std::string>* reverified) {
  VerifiedFiles::Record record = VerifiedFiles::Record::load(repoFolder);
  auto changed = VerifiedFiles::changedFiles(repoFolder, record, "", false, reverified);
  if (changed.empty()) return "";
  // With three changed files the first is named, followed by "(and 2 more)".
  std::string more = changed.size() > 1 ? " (and " + std::to_string(changed.size() - 1) + " more)" : "";
  return "Cached model file " + (repoFolder / shown(changed.front())).string() + more +
         " changed since it was verified";
}

// What keeps a cache from being used as it is: files it lacks, or verified files whose content has
// changed since; "" when there is nothing. Files only touched since they were verified need their
// record refreshed, except where it cannot be written anyway (a read-only mount).
std::string whatMustChange(const fs::path& repoFolder, const std::string& revision,
                           const std::set<std::string>& wanted) {
  // The tests run from cheap to costly, and the first problem found is the one reported. The
  // recorded files are compared after the folder has proven to be the right revision and complete.
  if (!ModelCache::revisionMatches(repoFolder, revision))
    return "Model cache " + repoFolder.string() + " does not hold revision " + shown(revision) + " of its models";
  if (auto missing = ModelCache::incompleteFiles(repoFolder, wanted); !missing.empty())
    return "Model cache " + repoFolder.string() + " lacks " + joinListed(missing);
  std::vector<std::string> reverified;
  if (std::string changed = changedSinceVerified(repoFolder, &reverified); !changed.empty()) return changed;
  // On a writable folder this sends the load through the exclusive path, where changedFilesToFetch
  // refreshes the record. On a read-only one the verified files are used as they are.
  if (!reverified.empty() && ::access(repoFolder.c_str(), W_OK) == 0)
    return "Cached model file " + (repoFolder / shown(reverified.front())).string() +
           " was touched since it was verified";
  return "";
}

// A load that failed where purging cannot help: when a changed cached file was to be fetched again
// and the hub did not deliver it, the error says so, with the hub's error; otherwise the failure
// as it is.
[[noreturn]] void rethrowUnrepaired(const std::exception_ptr& failure, const std::string& changedProblem) {
  // The new error keeps the text of the failure but not its type. Cancellation and offline errors
  // therefore pass through unchanged, so callers can still recognise them.
  if (changedProblem.empty() || RetryPolicy::isCancellation(failure) || HFClient::offlineMode())
    std::rethrow_exception(failure);
  throw std::runtime_error(changedProblem + ", and it could not be fetched again: " + describeShown(failure));
}

// The error for a cache that must change before it can be used but cannot be written.
std::runtime_error cannotRepair(const std::string& problem, const fs::path& directory,
                                const store::CacheNotWritable& error) {
  return std::runtime_error(problem + ", and the model cache " + directory.string() +
                            " cannot be written to repair it (" + error.code().message() + ")");
}

}  // namespace

// One pass under the exclusive lock: find what is lacking, download it if allowed, then load. It
// does not purge or try again; loadModels does that around it. loadModels already holds the lock
// on this folder when it calls, so RepositoryLock has to let the same holder take it twice.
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
  // Required names are passed on by downloadLocked itself, so just the extra ones go along.
  for (const auto& n : modelNames)
    if (!required.count(n)) additional.push_back(n);
  // Worked out here under the exclusive lock, since another process may have filled or changed the
  // cache after an earlier look.
  std::vector<std::string> missing = missingFiles(repoFolder, revision, wantedNames(repo, modelNames, variant));
  std::vector<std::string> changed;
  // In a folder of another revision everything is already on the missing list, and the folder will
  // be wiped.
  if (ModelCache::revisionMatches(repoFolder, revision)) {
    changed = changedFilesToFetch(repoFolder);
    for (const auto& path : changed)
      if (std::find(missing.begin(), missing.end(), path) == missing.end()) missing.push_back(path);
  }

  // With nothing missing, the hub is not contacted, so a complete cache also works offline.
  if (missing.empty()) {
    reportFoundLocally(folder, progressHandler);
  } else if (HFClient::offlineMode()) {
    logger().error("Offline mode: required models missing or incomplete at " + repoFolder.string() + ": " +
                   join(missing, ", "));
    throw DownloadError::modelMissing(folder, missing);
  } else {
    logger().info("Models missing or incomplete in cache at " + repoFolder.string() + ": " + join(missing, ", "));
    downloadLocked(repo, directory, variant, additional, config, progressHandler, std::nullopt);
    // Has to follow the download, which decides what gets replaced, and precede the load, which
    // must not see a changed file.
    dropUnreplacedChangedFiles(repoFolder, changed);
  }
  return loadBundles(repoFolder, modelNames, computeUnits, progressHandler);
}

// Goes through up to three load attempts: from the cache as it is under a shared lock, after a
// download of what was lacking, and after a purge. The first two exclude each other, because a
// failed shared load goes straight to the purge decision. Each step toward the purge has an exit
// for failures that a fresh copy would not cure.
LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                        platform::ml::ComputeUnits computeUnits, const std::optional<std::string>& variant,
                        const DownloadConfig& config, const ProgressHandler& progressHandler) {
  const std::string folder(folderName(repo));
  const fs::path repoFolder = directory / folder;
  std::exception_ptr firstFailure;
  std::string mustChange, changedProblem;
  {
    // A complete cache is only read, so it needs no write access (it may sit on a read-only mount)
    // and lets other readers in at the same time.
    std::error_code ec;
    // The directory is created when it is missing and otherwise left alone, so a read-only mount
    // is not written to.
    if (!fs::is_directory(directory, ec)) fs::create_directories(directory);
    // The shared lock ends with this block. Asking for the exclusive lock while still holding it
    // could make the load wait for itself.
    RepositoryLock readLock(repoFolder, RepositoryLock::Mode::shared);
    mustChange = whatMustChange(repoFolder, mappedRevision(repo), wantedNames(repo, modelNames, variant));
    // Looked up separately because mustChange may name a missing file first. rethrowUnrepaired
    // needs to know whether a changed file was also waiting to be replaced.
    if (!mustChange.empty() && ModelCache::revisionMatches(repoFolder, mappedRevision(repo)))
      changedProblem = changedSinceVerified(repoFolder, nullptr);
    if (mustChange.empty()) {
      SystemInfo::logOnce(logger());
      reportFoundLocally(folder, progressHandler);
      try {
        return loadBundles(repoFolder, modelNames, computeUnits, progressHandler);
      } catch (...) {
        // Kept for later instead of handled here, so that the shared lock is released before
        // anything is purged.
        firstFailure = std::current_exception();
      }
    }
  }
  // Offline, cancelled and transient failures leave here with the cache untouched.
  if (firstFailure && !purgeMayHelp(firstFailure)) std::rethrow_exception(firstFailure);
  // One holder for the rest of the cycle, so no other process sees the purged state in between.
  std::optional<RepositoryLock> lock;
  try {
    lock.emplace(repoFolder);
  } catch (const store::CacheNotWritable& e) {
    // Nothing can be purged or fetched: the load's own failure, or what the cache lacks, is the answer.
    if (firstFailure) std::rethrow_exception(firstFailure);
    throw cannotRepair(mustChange, directory, e);
  }
  // No failure yet means the cache was not fit for use, so this is the first real attempt. It also
  // covers the case where another process repaired the cache in the meantime, as loadModelsOnce
  // looks again.
  if (!firstFailure) {
    try {
      return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, progressHandler);
    } catch (...) {
      firstFailure = std::current_exception();
    }
    if (!purgeMayHelp(firstFailure)) rethrowUnrepaired(firstFailure, changedProblem);
  }
  // Content that matches its digests would come back identical, so the purge is skipped and the
  // load's own error is the answer.
  if (verifiedIntact(repoFolder, modelNames)) {
    logger().error("Load failed although " + join(modelNames, ", ") +
                   " match their published digests; fetching them again cannot fix this.");
    std::rethrow_exception(firstFailure);
  }
  logger().info("Deleting " + join(modelNames, ", ") + " and re-downloading\u2026");
  // Removes the requested bundles with their partial files and validators, so the next attempt
  // starts them from the beginning. Other files of the repository stay.
  ModelCache::purgeCorruptedFiles(modelNames, repoFolder);
  try {
    // The last attempt runs with the default download settings instead of the caller's config.
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, DownloadConfig::defaultConfig(),
                          progressHandler);
  } catch (...) {
    // The diagnosis asks the hub for a listing, which is of no use to a caller who has cancelled.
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
  // Tested before the directory is created and the lock is taken, so an offline call leaves no
  // trace on disk.
  if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + std::string(folderName(repo)) + ")");
  fs::create_directories(directory);
  RepositoryLock lock(directory / std::string(folderName(repo)));
  downloadLocked(repo, directory, variant, additionalModelNames, config, progressHandler, configuration);
}

// For a caller that found a cached file unusable. True means the file was dropped and the download
// ran to its end, so another try makes sense. False means nothing was replaced: the cache cannot
// be written, the file already matches its digest, or offline mode is on. A failing download
// throws.
bool refetchUnlessVerified(Repo repo, const fs::path& directory, const std::string& relativePath,
                           const std::optional<std::string>& variant) {
  const fs::path repoFolder = directory / std::string(folderName(repo));
  std::optional<RepositoryLock> lock;
  try {
    lock.emplace(repoFolder);
  } catch (const store::CacheNotWritable& e) {
    logger().error("Cached " + shown(relativePath) + " cannot be used, and the model cache " + directory.string() +
                   " cannot be written to fetch it again (" + e.code().message() + ")");
    return false;
  }
  VerifiedFiles::Record record = VerifiedFiles::Record::load(repoFolder);
  // The thorough check is used because the answer decides whether a file is deleted.
  auto state = VerifiedFiles::check(repoFolder, record, relativePath, /*thorough=*/true);
  if (state == VerifiedFiles::State::unchanged || state == VerifiedFiles::State::reverified) {
    logger().error("Cached " + shown(relativePath) +
                   " cannot be used although it matches its published digest; fetching it again cannot fix this.");
    return false;
  }
  // Tested before the deletion, so offline mode does not cost the user a file that cannot be
  // fetched again.
  if (HFClient::offlineMode()) return false;
  logger().warning("Cached " + shown(relativePath) + " cannot be used; fetching it again");
  std::error_code ec;
  fs::remove_all(repoFolder / relativePath, ec);
  record.forget(relativePath);
  // Saved before the download starts, because downloadLocked loads the record from disk and should
  // not find the old entry.
  saveRecord(record, repoFolder);
  // This is a full pass over the repository: files that still match are kept, and the deleted one
  // is fetched if the listing includes it.
  downloadLocked(repo, directory, variant, {}, DownloadConfig::defaultConfig(), {}, std::nullopt);
  return true;
}

std::string fetchFile(const std::string& url, const std::string& description, int maxAttempts, double minBackoff) {
  platform::http::Request request;
  request.url = url;
  request.timeout = 1800;
  // The body is held in memory, so it is capped at 256 MiB.
  request.maxBodyBytes = int64_t{256} << 20;  // small files such as vocabularies
  // The token is added for hub addresses alone, so a URL on another host is fetched without it.
  HFClient::authorize(request);
  // Each attempt sends the same request and starts from the beginning, since there is no partial
  // file to resume.
  return RetryPolicy::withRetry<std::string>(description, maxAttempts, minBackoff, logger(),
                                             [&](int) { return FileDownloader::fetchData(request, description); });
}

void clearCache(Repo repo, const std::optional<fs::path>& directory) {
  fs::path base = directory ? *directory : defaultModelsDirectory();
  fs::path repoFolder = base / std::string(folderName(repo));
  std::error_code ec;
  // An absent folder means there is nothing to clear, so the lock is not taken.
  if (!fs::exists(repoFolder, ec)) return;
  RepositoryLock lock(repoFolder);
  fs::remove_all(repoFolder);
}

void clearAllCaches() {
  // Covers the default locations. Models stored in a directory chosen by a caller are not touched;
  // clearCache with that directory removes them.
  fs::remove_all(defaultModelsDirectory());
  fs::remove_all(homeDirectory() / ".cache" / "corvaaudio");
  logger().info("All model caches cleared");
}

void writeFileAtomically(const fs::path& path, const std::string& data) { store::writeFileAtomically(path, data); }

}  // namespace corva::ModelHub
