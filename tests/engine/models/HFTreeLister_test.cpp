/*
 * Lists repository trees and checks the order, paths, sizes and content ids that come back, and
 * the errors when a listing fails. listTree gets its pages through a function passed in: some
 * tests use the real fetch against a local hub serving a temporary folder, others a scripted one
 * that answers from a map of URLs. In both cases the base URL must be set before listing, because
 * the requested URLs are built on it. SetUp fills the folder for every test, including those that
 * never read it.
 */
#include "engine/models/HFTreeLister.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/crypto/Digest.h"
#include "tests/engine/models/Fixtures.h"

namespace corva {
namespace {

using vantrel::testing::LocalHub;
using vantrel::testing::TempDir;
using vantrel::testing::writeFile;

// Builds on StoreTest and not HubTest, so a test that needs a server creates its own. That hub is
// gone when the test body ends, and the base class then clears the base URL that pointed to it.
class HFTreeListerTest : public ::testing::Test, protected testfixtures::StoreTest {
 protected:
  void SetUp() override {
    repo_ = dir_.path() / "Org" / "repo";
    writeFile(repo_ / "config.json", "{}");
    writeFile(repo_ / "A.mlmodelc" / "coremldata.bin", "small");
    big_ = vantrel::testing::patternBytes(5000, 3);
    writeFile(repo_ / "A.mlmodelc" / "weights" / "weight.bin", big_);
    writeFile(repo_ / "B.mlmodelc" / "model.mil", "program {}");
    writeFile(repo_ / "Skipped" / "huge.bin", "never listed");
  }
  TempDir dir_;
  std::filesystem::path repo_;
  std::string big_;
};

TEST_F(HFTreeListerTest, ListsDepthFirstAcrossPagesWithContentIds) {
  // The root holds four entries, so pages of two force a second request. The expected order shows
  // that everything in A.mlmodelc comes before B.mlmodelc is entered.
  LocalHub hub(LocalHub::serving(dir_.path(), /*pageSize=*/2));
  ModelRegistry::setBaseURL(hub.baseURL());
  // The filter is asked about files as well as folders. Returning false for a folder prunes it
  // before its listing is fetched, which the log check below relies on.
  auto files = HFTreeLister::listTree(
      "Org/repo", "main", "", [](const std::string& path, bool isDir) { return !(isDir && path == "Skipped"); },
      HFTreeLister::fetch(HFClient::session()));
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"A.mlmodelc/coremldata.bin", "A.mlmodelc/weights/weight.bin",
                                             "B.mlmodelc/model.mil", "config.json"}));
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[1].size, 5000);
  ASSERT_TRUE(files[1].contentID);
  EXPECT_EQ(files[1].contentID->kind, ContentID::Kind::lfsSHA256);
  EXPECT_EQ(files[1].contentID->value, platform::crypto::sha256Hex(big_));
  ASSERT_TRUE(files[0].contentID);
  EXPECT_EQ(files[0].contentID->kind, ContentID::Kind::gitBlobSHA1);
  // Git hashes a blob as the word blob, the length, a zero byte and then the content. The zero is
  // added as a character because inside the literal it would end the string early.
  EXPECT_EQ(files[0].contentID->value, platform::crypto::sha1Hex(std::string("blob 5") + '\0' + "small"));

  auto log = hub.requestLog();
  EXPECT_EQ(testfixtures::countContaining(log, "/tree/main/Skipped"), 0) << "a rejected folder is never requested";
  EXPECT_GE(testfixtures::countContaining(log, "cursor="), 1) << "the root spans pages";
}

TEST_F(HFTreeListerTest, RateLimitHtmlAndOfflineFailures) {
  LocalHub hub(LocalHub::serving(dir_.path()));
  ModelRegistry::setBaseURL(hub.baseURL());
  auto fetch = HFTreeLister::fetch(HFClient::session());

  hub.setFaults("/api/models/Org/repo/tree/main/A.mlmodelc status 429 retry-after=5\n");
  try {
    // An empty filter accepts everything. The error text names the folder being listed; for the
    // root, as in the next case, that part is left out.
    HFTreeLister::listTree("Org/repo", "main", "A.mlmodelc", {}, fetch);
    FAIL() << "expected rateLimited";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Case::rateLimited);
    EXPECT_EQ(std::string(e.what()),
              "Hugging Face rate limit encountered: Rate limited while listing files in A.mlmodelc (HTTP 429)");
  }
  // A 503 is reported as rate limiting too, with its own status in the text.
  hub.setFaults("/api/models/Org/repo/tree/main status 503\n");
  try {
    HFTreeLister::listTree("Org/repo", "main", "", {}, fetch);
    FAIL() << "expected rateLimited";
  } catch (const DownloadError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 503)");
  }
  hub.setFaults("/api/models/Org/repo/tree/main html\n");
  try {
    HFTreeLister::listTree("Org/repo", "main", "", {}, fetch);
    FAIL() << "expected htmlErrorResponse";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Case::htmlErrorResponse);
  }
  hub.setFaults("");
  // A 404 body is JSON but not a listing.
  try {
    HFTreeLister::listTree("Org/missing", "main", "", {}, fetch);
    FAIL() << "expected invalidResponse";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Case::invalidResponse);
  }

  // Empties the log so that the last check speaks for the offline call alone.
  hub.clearLog();
  HFClient::setOfflineMode(true);
  try {
    // The fetch function was made while the client was still online and is blocked all the same,
    // so the switch is read when a listing runs, not when the function is created.
    HFTreeLister::listTree("Org/repo", "main", "", {}, fetch);
    FAIL() << "expected networkDisabled";
  } catch (const DownloadError& e) {
    EXPECT_EQ(std::string(e.what()), "CorvaAudio offline mode: listTree(/api/models/Org/repo/tree/main) blocked");
  }
  EXPECT_TRUE(hub.requestLog().empty());
}

// Pages served by a script instead of a server, for replies no sane server gives.
HFTreeLister::PageFetch scripted(std::map<std::string, std::pair<std::string, std::string>> pages,
                                 std::vector<std::string>* requested) {
  // The pages are copied into the function, but the request list is held by pointer and must
  // outlive it.
  return [pages, requested](const std::string& url) {
    requested->push_back(url);
    HFTreeLister::Page page;
    auto it = pages.find(url);
    page.response.statusCode = 200;
    // An unknown URL gets an empty listing with status 200, so a stray request does not fail by
    // itself. Tests that care compare the list of requested URLs.
    if (it == pages.end()) {
      page.data = "[]";
      return page;
    }
    page.data = it->second.first;
    // The second string is the Link header; left empty, it marks the last page.
    if (!it->second.second.empty()) page.response.headers.add("Link", it->second.second);
    return page;
  };
}

// The two pages point at each other, so following links blindly would never end. Listing stops
// when the second page names a URL already fetched: two requests are made and the entries of both
// pages are kept.
TEST_F(HFTreeListerTest, RepeatedCursorStopsWithWarningAndKeepsEntries) {
  ModelRegistry::setBaseURL("http://hub.test");
  const std::string first = "http://hub.test/api/models/Org/repo/tree/main";
  const std::string second = "http://hub.test/api/models/Org/repo/tree/main?cursor=x";
  std::vector<std::string> requested;
  auto fetch = scripted({{first, {R"([{"path":"a.bin","type":"file","size":3}])", "<" + second + ">; rel=\"next\""}},
                         {second, {R"([{"path":"b.bin","type":"file"}])", "<" + first + ">; rel=\"next\""}}},
                        &requested);
  vantrel::testing::StderrCapture err;
  auto files = HFTreeLister::listTree("Org/repo", "main", "", {}, fetch);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].path, "b.bin");
  // A listing without a size yields -1, the same value the downloader takes for an unknown size.
  EXPECT_EQ(files[1].size, -1);
  EXPECT_EQ(requested.size(), 2u);
  EXPECT_NE(err.text().find("[WARN] [CorvaAudio.HFTreeLister] Pagination cursor for repo root repeats " + first +
                            "; stopping after 2 page(s).\n"),
            std::string::npos)
      << err.text();
}

TEST_F(HFTreeListerTest, UnsafeListedPathsFailTheWholeListing) {
  ModelRegistry::setBaseURL("http://hub.test");
  const std::string root = "http://hub.test/api/models/Org/repo/tree/main";
  // The bad path follows a valid one, so the test shows that no shortened list is returned. Its
  // type is one the lister does not know: the path is checked even for entries that would
  // otherwise be ignored. An empty path is refused for the same reason.
  for (const char* bad : {"weights/../../etc/passwd", "/etc/passwd", "..", "a/..", ""}) {
    SCOPED_TRACE(bad);
    std::vector<std::string> requested;
    nlohmann::json entries =
        nlohmann::json::array({{{"path", "ok.bin"}, {"type", "file"}}, {{"path", bad}, {"type", "weird"}}});
    auto fetch = scripted({{root, {entries.dump(), ""}}}, &requested);
    try {
      HFTreeLister::listTree("Org/repo", "main", "", {}, fetch);
      FAIL() << "expected invalidArtifact";
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), DownloadError::Case::invalidArtifact);
      EXPECT_EQ(e.reason(), "listed path is absolute or leaves the model folder");
    }
  }
  std::vector<std::string> requested;
  // Dot segments are allowed and kept as written, and two dots inside a name are not a parent
  // step. The other three entries are dropped quietly: one has no type, one has no path and one is
  // a symlink.
  auto fetch = scripted(
      {{root,
        {R"([{"path":"./a/./b..c/x.bin","type":"file","size":1},{"path":"n","size":2},{"type":"file"},{"path":"d","type":"symlink"}])",
         ""}}},
      &requested);
  auto files = HFTreeLister::listTree("Org/repo", "main", "", {}, fetch);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "./a/./b..c/x.bin");

  auto notObjects = scripted({{root, {R"([1,2])", ""}}}, &requested);
  EXPECT_THROW(HFTreeLister::listTree("Org/repo", "main", "", {}, notObjects), DownloadError);
  auto notJson = scripted({{root, {R"({"path":)", ""}}}, &requested);
  // Text that is not JSON at all may fail with another exception type, so the test accepts any
  // standard one.
  EXPECT_THROW(HFTreeLister::listTree("Org/repo", "main", "", {}, notJson), std::exception);
}

TEST_F(HFTreeListerTest, FolderNamesWithUrlCharactersAreListedUnderTheirOwnNames) {
  // A space made the folder's listing URL invalid, and a '?' or '#' cut its path short.
  const std::vector<std::string> folders = {"two words", "what?", "v3/fp16ee??ee", "hash#tag", "100%"};
  for (const auto& folder : folders) writeFile(repo_ / folder / "x.bin", "x");
  LocalHub hub(LocalHub::serving(dir_.path()));
  ModelRegistry::setBaseURL(hub.baseURL());
  auto files = HFTreeLister::listTree("Org/repo", "main", "", {}, HFTreeLister::fetch(HFClient::session()));
  std::vector<std::string> listed;
  for (const auto& f : files) listed.push_back(f.path);
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    // Searches the list instead of comparing it whole, because the files from SetUp are listed
    // too.
    EXPECT_NE(std::find(listed.begin(), listed.end(), folder + "/x.bin"), listed.end());
  }
  auto log = hub.requestLog();
  // The space at the end of the search text marks the end of the URL in the log line, so longer
  // URLs are not counted. Slashes between folders must stay as they are while the characters
  // within a name are escaped.
  EXPECT_EQ(testfixtures::countContaining(log, "/tree/main/two%20words "), 1);
  EXPECT_EQ(testfixtures::countContaining(log, "/tree/main/v3/fp16ee%3F%3Fee "), 1);
  EXPECT_EQ(testfixtures::countContaining(log, "/tree/main/hash%23tag "), 1);
}

TEST_F(HFTreeListerTest, AFolderListingItselfOrAnOuterFolderFailsInsteadOfRecursing) {
  ModelRegistry::setBaseURL("http://hub.test");
  const std::string root = "http://hub.test/api/models/Org/repo/tree/main";
  const std::string folder = root + "/A";
  // A is the folder itself, which would recurse without end, and B lies beside it. AB/x begins
  // with the same letter but is not inside A, so the comparison has to include the slash. A/ has
  // the slash but no name after it.
  for (const char* bad : {"A", "B", "AB/x", "A/"}) {
    SCOPED_TRACE(bad);
    std::vector<std::string> requested;
    nlohmann::json inner = nlohmann::json::array(
        {{{"path", "A/x.bin"}, {"type", "file"}, {"size", 1}}, {{"path", bad}, {"type", "directory"}}});
    auto fetch =
        scripted({{root, {R"([{"path":"A","type":"directory"}])", ""}}, {folder, {inner.dump(), ""}}}, &requested);
    try {
      HFTreeLister::listTree("Org/repo", "main", "", {}, fetch);
      FAIL() << "expected invalidArtifact";
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), DownloadError::Case::invalidArtifact);
      EXPECT_EQ(e.reason(), "listed folder is not inside the folder being listed");
    }
    // Two requests prove that the bad folder is refused before its listing is fetched.
    EXPECT_EQ(requested, (std::vector<std::string>{root, folder}));
  }
  // A folder nested properly is still listed.
  std::vector<std::string> requested;
  auto fetch = scripted({{root, {R"([{"path":"A","type":"directory"}])", ""}},
                         {folder, {R"([{"path":"A/B","type":"directory"}])", ""}},
                         {folder + "/B", {R"([{"path":"A/B/y.bin","type":"file","size":2}])", ""}}},
                        &requested);
  auto files = HFTreeLister::listTree("Org/repo", "main", "", {}, fetch);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "A/B/y.bin");
}

}  // namespace
}  // namespace corva
