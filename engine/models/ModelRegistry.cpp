/*
 * Holds the process-wide hub address and the overrides for repositories and revisions, and builds
 * hub addresses from them. The settings sit in one object behind a mutex; getters return copies,
 * so matching and address building run without the lock. Settings are read again for each address,
 * so a change affects the next one built. resolveModel maps the repository id but takes the
 * revision as given, so a caller that wants revision overrides applies mapRevision first.
 */
#include "engine/models/ModelRegistry.h"

#include <cstdlib>
#include <mutex>

#include "engine/shared/AppLogger.h"

namespace corva::ModelRegistry {
namespace {

struct Settings {
  // Guards the three fields below; hold it for any access to them.
  std::mutex mutex;
  std::optional<std::string> explicitBase;
  std::map<std::string, std::string> repoOverrides;
  std::map<std::string, std::string> revisionOverrides;
};

// Created on first use, so it is ready even when called while other static objects are being
// initialised.
Settings& settings() {
  static Settings s;
  return s;
}

// The override whose key is the repository itself or a folder above it, the longest such key
// (the most specific); null when none applies.
const std::pair<const std::string, std::string>* overrideFor(const std::map<std::string, std::string>& overrides,
                                                             const std::string& repoId) {
  // Points into the caller's map, which must outlive the result.
  const std::pair<const std::string, std::string>* best = nullptr;
  for (const auto& entry : overrides) {
    const std::string& key = entry.first;
    // The slash test keeps matches on folder boundaries: "Tarnwell" applies to
    // "Tarnwell/tessel-2-coreml", but "Tarnwell/tessel" does not, as the next character is "-".
    const bool applies = repoId == key || (repoId.size() > key.size() && repoId.compare(0, key.size(), key) == 0 &&
                                           repoId[key.size()] == '/');
    if (applies && (!best || key.size() > best->first.size())) best = &entry;
  }
  return best;
}

// Returns the text unchanged when it parses, which lets the builders wrap their result in it.
std::string checked(const std::string& text) {
  if (!platform::http::parseURL(text)) throw Error::invalidURL(text);
  return text;
}

// An unset variable is skipped silently, while a value lacking a host or port is logged and
// treated as no proxy.
std::optional<platform::http::Proxy> parseProxy(const char* variable, const char* type, const AppLogger& logger) {
  const char* value = std::getenv(variable);
  if (!value) return std::nullopt;
  auto parsed = platform::http::parseURL(value);
  if (!parsed || parsed->host.empty() || !parsed->port) {
    logger.warning(std::string("Invalid ") + type + " proxy URL: " + value);
    return std::nullopt;
  }
  logger.info(std::string("Configured ") + type + " proxy: " + parsed->host + ":" + std::to_string(*parsed->port));
  return platform::http::Proxy{parsed->host, *parsed->port};
}

}  // namespace

std::string baseURL() {
  {
    std::lock_guard lock(settings().mutex);
    if (settings().explicitBase) return *settings().explicitBase;
  }
  if (const char* v = std::getenv("REGISTRY_URL")) return v;
  if (const char* v = std::getenv("MODEL_REGISTRY_URL")) return v;
  return defaultBaseURL;
}

// Stored without validation; a bad value surfaces when a checked builder uses it. The builders add
// their own "/", so give it without a trailing one.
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

// Swaps the matched prefix and keeps the rest: with "Tarnwell" mapped to "mirror",
// "Tarnwell/tessel-2-coreml" becomes "mirror/tessel-2-coreml". The local copy keeps `match` valid
// if another thread replaces the overrides.
std::string mapRepoPath(const std::string& repoId) {
  const auto overrides = repoOverrides();
  const auto* match = overrideFor(overrides, repoId);
  return match ? match->second + repoId.substr(match->first.size()) : repoId;
}

// Keys are compared with the id as passed in, before any repository mapping, and the value
// replaces the revision whole.
std::string mapRevision(const std::string& repoId, const std::string& defaultRevision) {
  const auto overrides = revisionOverrides();
  const auto* match = overrideFor(overrides, repoId);
  return match ? match->second : defaultRevision;
}

std::string resolveModel(const std::string& repoId, const std::string& path, const std::string& revision) {
  return checked(baseURL() + "/" + mapRepoPath(repoId) + "/resolve/" + revision + "/" + path);
}

std::string apiModels(const std::string& repoId, const std::string& path) {
  return checked(baseURL() + "/api/models/" + mapRepoPath(repoId) + "/" + path);
}

// Dataset ids are used as given; repository overrides apply to models only.
std::string apiDatasets(const std::string& datasetId, const std::string& path) {
  return checked(baseURL() + "/api/datasets/" + datasetId + "/" + path);
}

std::string resolveDataset(const std::string& datasetId, const std::string& path, const std::string& revision) {
  return checked(baseURL() + "/datasets/" + datasetId + "/resolve/" + revision + "/" + path);
}

std::string resolveDatasetBase(const std::string& datasetId, const std::string& revision) {
  return baseURL() + "/datasets/" + datasetId + "/resolve/" + revision;
}

std::optional<platform::http::ProxySettings> configureProxySettings() {
  AppLogger logger("ModelRegistry");
  platform::http::ProxySettings s;
  s.https = parseProxy("https_proxy", "HTTPS", logger);
  s.http = parseProxy("http_proxy", "HTTP", logger);
  // One usable proxy is enough; the other member then stays empty.
  if (!s.https && !s.http) return std::nullopt;
  return s;
}

}  // namespace corva::ModelRegistry
