/*
 * Builds the addresses of model and dataset files and reads proxy settings from the environment.
 * The overrides live in one process-wide Settings object; setters replace a whole value under its
 * mutex and getters return copies, so address building works on snapshots without holding the
 * lock. The model addresses pass the repository id through mapRepoPath(), the dataset ones use
 * their id as given. mapRevision() is not applied by resolveModel(), so a caller who wants
 * revision overrides calls it first and passes the result.
 */
#include "engine/ModelRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "engine/shared/AppLogger.h"

namespace corva::ModelRegistry {
namespace {

// The mutex guards the three fields below. It is not recursive, so code holding it must not call
// the public getters or setters.
struct Settings {
  std::mutex mutex;
  std::optional<std::string> explicitBase;
  std::map<std::string, std::string> repoOverrides;
  std::map<std::string, std::string> revisionOverrides;
};

// Created on first use, which C++ makes thread-safe, so it also works when called during the
// start-up of other static objects.
Settings& settings() {
  static Settings s;
  return s;
}

// Longest first lets the most specific override win: with keys "org" and "org/model", the id
// "org/model/x" is matched by "org/model".
std::vector<std::string> keysLongestFirst(const std::map<std::string, std::string>& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  // Stable on the map's order so equal lengths resolve the same way every time.
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return keys;
}

// Parses only to validate; the text is returned as it came in, and one that does not parse throws
// invalidURL.
std::string checked(const std::string& text) {
  if (!platform::http::parseURL(text)) throw Error::invalidURL(text);
  return text;
}

std::optional<platform::http::Proxy> parseProxy(const char* variable, const char* type, const AppLogger& logger) {
  const char* value = std::getenv(variable);
  if (!value) return std::nullopt;
  auto parsed = platform::http::parseURL(value);
  // Both host and port must be present in the parsed value. Otherwise the variable counts as not
  // set, apart from the warning.
  if (!parsed || parsed->host.empty() || !parsed->port) {
    logger.warning(std::string("Invalid ") + type + " proxy URL: " + value);
    return std::nullopt;
  }
  logger.info(std::string("Configured ") + type + " proxy: " + parsed->host + ":" + std::to_string(*parsed->port));
  return platform::http::Proxy{parsed->host, *parsed->port};
}

}  // namespace

// The order of precedence is the value given to setBaseURL(), then REGISTRY_URL, then
// MODEL_REGISTRY_URL, then the built-in default. The environment is read again on each call that
// gets that far.
std::string baseURL() {
  {
    std::lock_guard lock(settings().mutex);
    if (settings().explicitBase) return *settings().explicitBase;
  }
  if (const char* v = std::getenv("REGISTRY_URL")) return v;
  if (const char* v = std::getenv("MODEL_REGISTRY_URL")) return v;
  return defaultBaseURL;
}

// Passing nullopt removes the explicit value, so the environment and the default count again.
void setBaseURL(std::optional<std::string> url) {
  std::lock_guard lock(settings().mutex);
  settings().explicitBase = std::move(url);
}

std::map<std::string, std::string> repoOverrides() {
  std::lock_guard lock(settings().mutex);
  return settings().repoOverrides;
}
void setRepoOverrides(std::map<std::string, std::string> overrides) {
  std::lock_guard lock(settings().mutex);
  settings().repoOverrides = std::move(overrides);
}
std::map<std::string, std::string> revisionOverrides() {
  std::lock_guard lock(settings().mutex);
  return settings().revisionOverrides;
}
void setRevisionOverrides(std::map<std::string, std::string> overrides) {
  std::lock_guard lock(settings().mutex);
  settings().revisionOverrides = std::move(overrides);
}

std::string mapRepoPath(const std::string& repoId) {
  auto overrides = repoOverrides();
  for (const auto& key : keysLongestFirst(overrides)) {
    if (repoId == key) return overrides[key];
    // The slash check keeps matches on whole path segments: key "org" matches "org/m" but not
    // "organic/m". The rest of the id is kept, so "org" mapped to "mirror" turns "org/m" into
    // "mirror/m".
    if (repoId.size() > key.size() && repoId.compare(0, key.size(), key) == 0 && repoId[key.size()] == '/')
      return overrides[key] + repoId.substr(key.size());
  }
  return repoId;
}

// Matches keys as mapRepoPath() does, but the override is the complete revision, so nothing of the
// id is appended.
std::string mapRevision(const std::string& repoId, const std::string& defaultRevision) {
  auto overrides = revisionOverrides();
  for (const auto& key : keysLongestFirst(overrides)) {
    if (repoId == key) return overrides[key];
    if (repoId.size() > key.size() && repoId.compare(0, key.size(), key) == 0 && repoId[key.size()] == '/')
      return overrides[key];
  }
  return defaultRevision;
}

std::string resolveModel(const std::string& repoId, const std::string& path, const std::string& revision) {
  return checked(baseURL() + "/" + mapRepoPath(repoId) + "/resolve/" + revision + "/" + path);
}

std::string apiModels(const std::string& repoId, const std::string& path) {
  return checked(baseURL() + "/api/models/" + mapRepoPath(repoId) + "/" + path);
}

std::string apiDatasets(const std::string& datasetId, const std::string& path) {
  return checked(baseURL() + "/api/datasets/" + datasetId + "/" + path);
}

std::string resolveDataset(const std::string& datasetId, const std::string& path, const std::string& revision) {
  return checked(baseURL() + "/datasets/" + datasetId + "/resolve/" + revision + "/" + path);
}

// Returns a prefix without a trailing slash and, unlike its neighbours, does not pass it through
// checked().
std::string resolveDatasetBase(const std::string& datasetId, const std::string& revision) {
  return baseURL() + "/datasets/" + datasetId + "/resolve/" + revision;
}

std::optional<platform::http::ProxySettings> configureProxySettings() {
  AppLogger logger("ModelRegistry");
  platform::http::ProxySettings s;
  s.https = parseProxy("https_proxy", "HTTPS", logger);
  s.http = parseProxy("http_proxy", "HTTP", logger);
  // One usable proxy is enough for a result; the other field then stays empty.
  if (!s.https && !s.http) return std::nullopt;
  return s;
}

}  // namespace corva::ModelRegistry
