#pragma once
// The model store's facade: makes a repository's folder in the cache complete (listing and
// downloading what is missing), checks and loads compiled models, and repairs a corrupt copy once.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/models/DownloadTypes.h"
#include "engine/models/ModelNames.h"
#include "platform/http/HttpClient.h"
#include "platform/ml/Model.h"

namespace corva::ModelHub {

using LoadedModels = std::map<std::string, std::shared_ptr<platform::ml::Model>>;

// $XDG_DATA_HOME/CorvaAudio/Models (default ~/.local/share/CorvaAudio/Models), plus the
// repository's folder name when one is given.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

// Process-wide switch; while set, nothing touches the network.
bool offlineMode();
void setOfflineMode(bool on);

// Downloads what is missing from `directory`/folderName(repo), then loads each of `modelNames`
// (compiled model folders such as "Encoder.mlmodelc") with `computeUnits`. A failed load that a
// fresh download may cure purges the requested models and runs once more. Holds an advisory lock
// on the repository folder while it is checked and filled, so concurrent processes are safe.
LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                        platform::ml::ComputeUnits computeUnits,
                        const std::optional<std::string>& variant = std::nullopt,
                        const DownloadConfig& config = DownloadConfig::defaultConfig(),
                        const ProgressHandler& progressHandler = {});

// True when `directory`/folderName(repo) already holds every file loadModels would need, so that
// loading it makes no request (unless the files turn out damaged). Looks only at the local folder.
bool isCached(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
              const std::optional<std::string>& variant = std::nullopt);

// One attempt of the above, without the repair cycle.
LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                            const std::filesystem::path& directory, platform::ml::ComputeUnits computeUnits,
                            const std::optional<std::string>& variant = std::nullopt,
                            const DownloadConfig& config = DownloadConfig::defaultConfig(),
                            const ProgressHandler& progressHandler = {});

// Brings `directory`/folderName(repo) up to date with the hub. With `configuration` a private
// session is used, otherwise the hub client's shared one. The caller holds no lock; this takes it.
void download(Repo repo, const std::filesystem::path& directory,
              const std::optional<std::string>& variant = std::nullopt,
              const std::vector<std::string>& additionalModelNames = {},
              const DownloadConfig& config = DownloadConfig::defaultConfig(),
              const ProgressHandler& progressHandler = {},
              const std::optional<platform::http::SessionConfiguration>& configuration = std::nullopt);

// For a cached file that looked complete but could not be used (it would not parse): when it is not
// verifiably the published content, deletes it and brings the folder up to date again, returning
// true; returns false when it is the published content (or the network is off, or the cache cannot
// be written), as fetching it again cannot help. `relativePath` is the file's path inside the repository folder.
bool refetchUnlessVerified(Repo repo, const std::filesystem::path& directory, const std::string& relativePath,
                           const std::optional<std::string>& variant = std::nullopt);

// Fetches one small file into memory with the access token and the retry policy.
std::string fetchFile(const std::string& url, const std::string& description, int maxAttempts = 4,
                      double minBackoff = 1.0);

// Deletes one repository folder; failures are thrown.
void clearCache(Repo repo, const std::optional<std::filesystem::path>& directory = std::nullopt);
// Deletes the cache root and the older ~/.cache/corvaaudio.
void clearAllCaches();

// Writes `data` to `path` atomically (temporary file in the same folder, then rename).
void writeFileAtomically(const std::filesystem::path& path, const std::string& data);

}  // namespace corva::ModelHub
