#pragma once
// Lists a hub repository's files, depth first, following pagination.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/models/DownloadTypes.h"
#include "platform/http/HttpClient.h"

namespace corva::HFTreeLister {

struct Page {
  std::string data;
  platform::http::Response response;
};
using PageFetch = std::function<Page(const std::string& url)>;
// (path, isDirectory) -> keep?
using IncludeRule = std::function<bool(const std::string& path, bool isDirectory)>;

// A page fetch through `session`, authenticated, refusing in offline mode.
PageFetch fetch(const platform::http::Session& session);

// `fetch` under the retry policy that file transfers follow: transport failures, 429, and 5xx
// answers are tried again with back-off (honouring Retry-After); the last attempt's page, whatever
// its status, goes to the lister to judge.
PageFetch retrying(PageFetch fetch, int maxAttempts = 4, double minBackoff = 1.0);

std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& revision,
                                 const std::string& startingAt, const IncludeRule& include, const PageFetch& fetch);

}  // namespace corva::HFTreeLister
