#pragma once
// Process-wide hub settings and hub address building.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/http/Url.h"

namespace corva::ModelRegistry {

// The public hub, used when neither an explicit value nor the environment names another.
inline constexpr const char* defaultBaseURL = "https://huggingface.co";

class Error : public std::runtime_error {
 public:
  enum class Case { invalidURL };
  static Error invalidURL(const std::string& text) { return Error(Case::invalidURL, text); }
  Case kind() const { return case_; }
  const std::string& text() const { return text_; }

 private:
  Error(Case c, const std::string& text)
      : std::runtime_error("Invalid URL construction: " + text), case_(c), text_(text) {}
  Case case_;
  std::string text_;
};

// The explicit value if set, else REGISTRY_URL, else MODEL_REGISTRY_URL, else the public hub.
// The environment is read on every call.
std::string baseURL();
// std::nullopt returns to the environment-driven value.
void setBaseURL(std::optional<std::string> url);

std::map<std::string, std::string> repoOverrides();
void setRepoOverrides(std::map<std::string, std::string> overrides);
std::map<std::string, std::string> revisionOverrides();
void setRevisionOverrides(std::map<std::string, std::string> overrides);

// Longest key first; a key matches the id itself or a prefix followed by "/".
std::string mapRepoPath(const std::string& repoId);
std::string mapRevision(const std::string& repoId, const std::string& defaultRevision);

// base + "/" + mapped id + "/resolve/" + revision + "/" + path. Throws Error::invalidURL.
std::string resolveModel(const std::string& repoId, const std::string& path, const std::string& revision);
// base + "/api/models/" + mapped id + "/" + path.
std::string apiModels(const std::string& repoId, const std::string& path);
std::string apiDatasets(const std::string& datasetId, const std::string& path);
std::string resolveDataset(const std::string& datasetId, const std::string& path, const std::string& revision);
std::string resolveDatasetBase(const std::string& datasetId, const std::string& revision);

// Proxies from https_proxy and http_proxy (lower-case names only). Logs "Configured ... proxy"
// or "Invalid ... proxy URL"; nothing when neither is usable.
std::optional<platform::http::ProxySettings> configureProxySettings();

}  // namespace corva::ModelRegistry
