// The local hub server as its clients see it, through the project's HTTP client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/crypto/Digest.h"
#include "platform/http/HttpClient.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::http::Request;
using platform::http::Response;
using vantrel::testing::LocalHub;
using vantrel::testing::TempDir;
using vantrel::testing::writeFile;

// Lays out a small repository for every test. Each test starts its own hub because the options
// differ, and that hub is destroyed before root_, so the folder outlives the server reading it.
class LocalHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = vantrel::testing::patternBytes(4096, 5);
    writeFile(root_.path() / "Org" / "repo" / "dir" / "big.bin", content_);
    writeFile(root_.path() / "Org" / "repo" / "small.txt", "hello");
    writeFile(root_.path() / "Org" / "repo" / ".hidden", "secret");
    // Lies in the served root but above Org/repo, which makes it the target for the path tests.
    writeFile(root_.path() / "outside.txt", "not in any repository");
  }

  // Opens a new session for each call, so no connection state carries over between requests. The
  // body is replaced, not appended to, and transport failures pass through as exceptions.
  Response get(const LocalHub& hub, const std::string& target, std::string& body,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.url = hub.baseURL() + target;
    r.timeout = 10;
    for (auto& [k, v] : headers) r.headers.add(k, v);
    return platform::http::Session().fetch(r, body);
  }

  TempDir root_;
  std::string content_;
};

TEST_F(LocalHubTest, TreeListingPagesAndEntries) {
  // With one entry per page, the two visible entries, dir and small.txt, need two pages.
  LocalHub hub(LocalHub::serving(root_.path(), 1));
  std::string body;
  auto r = get(hub, "/api/models/Org/repo/tree/main", body);
  ASSERT_EQ(r.statusCode, 200);
  auto page = nlohmann::json::parse(body);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["path"], "dir");
  EXPECT_EQ(page[0]["type"], "directory");
  auto link = r.header("Link");
  ASSERT_TRUE(link);
  // The link is absolute, so a client can follow it as it stands.
  EXPECT_EQ(*link, "<" + hub.baseURL() + "/api/models/Org/repo/tree/main?cursor=1>; rel=\"next\"");

  r = get(hub, "/api/models/Org/repo/tree/main?cursor=1", body);
  page = nlohmann::json::parse(body);
  ASSERT_EQ(page.size(), 1u);  // hidden files are not served
  EXPECT_EQ(page[0]["path"], "small.txt");
  // This is Git's blob id: SHA-1 over "blob", the length 5, a zero byte and the content. The zero
  // is added as a char because a string literal would end at it.
  EXPECT_EQ(page[0]["oid"], platform::crypto::sha1Hex(std::string("blob 5") + '\0' + "hello"));
  EXPECT_FALSE(page[0].contains("lfs"));
  // A missing Link header is how a client learns that this was the last page.
  EXPECT_FALSE(r.header("Link"));

  r = get(hub, "/api/models/Org/repo/tree/main/dir", body);
  page = nlohmann::json::parse(body);
  // Paths are relative to the repository, not to the folder being listed.
  EXPECT_EQ(page[0]["path"], "dir/big.bin");
  EXPECT_EQ(page[0]["size"], 4096);
  // The large file carries the SHA-256 of its content under lfs, where small.txt has no such
  // entry.
  EXPECT_EQ(page[0]["lfs"]["oid"], platform::crypto::sha256Hex(content_));

  EXPECT_EQ(get(hub, "/api/models/Org/none/tree/main", body).statusCode, 404);
  EXPECT_EQ(get(hub, "/api/models/Org/repo/tree/main/nope", body).statusCode, 404);
}

TEST_F(LocalHubTest, RangesValidatorsAndTheEnd) {
  LocalHub hub(LocalHub::serving(root_.path()));
  std::string body;
  auto full = get(hub, "/Org/repo/resolve/main/dir/big.bin", body);
  ASSERT_EQ(full.statusCode, 200);
  EXPECT_EQ(body, content_);
  auto etag = full.header("ETag");
  ASSERT_TRUE(etag);
  // The validator is the content's SHA-256 in quotes, so it depends on the bytes alone.
  EXPECT_EQ(*etag, "\"" + platform::crypto::sha256Hex(content_) + "\"");

  // The validator matches, so the range is honoured: bytes 4000 to 4095, the last 96.
  auto part = get(hub, "/Org/repo/resolve/main/dir/big.bin", body, {{"Range", "bytes=4000-"}, {"If-Range", *etag}});
  EXPECT_EQ(part.statusCode, 206);
  EXPECT_EQ(body, content_.substr(4000));
  EXPECT_EQ(part.header("Content-Range"), "bytes 4000-4095/4096");

  // Both ends of a range are inclusive, so 10-19 is ten bytes.
  part = get(hub, "/Org/repo/resolve/main/dir/big.bin", body, {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part.statusCode, 206);
  EXPECT_EQ(body, content_.substr(10, 10));

  // When the validator does not match, the range is ignored and the whole file is sent. A client
  // resuming a download thus never joins pieces of two versions.
  auto stale =
      get(hub, "/Org/repo/resolve/main/dir/big.bin", body, {{"Range", "bytes=4000-"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(stale.statusCode, 200);
  EXPECT_EQ(body, content_);

  // The last byte is number 4095, so a range from 4096 starts just past the end. The 416 reply
  // still states the full size.
  auto past = get(hub, "/Org/repo/resolve/main/dir/big.bin", body, {{"Range", "bytes=4096-"}});
  EXPECT_EQ(past.statusCode, 416);
  EXPECT_EQ(past.header("Content-Range"), "bytes */4096");

  // Changing the file changes its validator, as on the hub.
  writeFile(root_.path() / "Org" / "repo" / "dir" / "big.bin", content_ + "more");
  // The request that gave 206 before now gets the whole file, 4096 + 4 bytes, because the old
  // validator no longer fits.
  auto changed = get(hub, "/Org/repo/resolve/main/dir/big.bin", body, {{"Range", "bytes=4000-"}, {"If-Range", *etag}});
  EXPECT_EQ(changed.statusCode, 200);
  EXPECT_EQ(body.size(), 4100u);
}

TEST_F(LocalHubTest, NothingOutsideTheRootIsServed) {
  LocalHub hub(LocalHub::serving(root_.path()));
  std::string body;
  // %2e%2e decodes to "..". Two steps up from Org/repo, or ".." in place of the repository name,
  // would lead to outside.txt; the other targets try a hidden file and a listing above the
  // repository.
  for (const char* target : {"/Org/repo/resolve/main/%2e%2e/%2e%2e/outside.txt", "/Org/repo/resolve/main/.hidden",
                             "/Org/%2e%2e/resolve/main/outside.txt", "/api/models/Org/repo/tree/main/%2e%2e"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(hub, target, body).statusCode, 404);
    EXPECT_EQ(body.find("not in any repository"), std::string::npos);
  }
}

// "/" as "%2F", so a whole path travels as one part of the request path.
std::string encodedSlashes(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

TEST_F(LocalHubTest, EncodedPathsAndLinksNeverLeaveTheRoot) {
  TempDir elsewhere;
  writeFile(elsewhere.path() / "secret.txt", "the machine's own file");
  const std::string secret = (elsewhere.path() / "secret.txt").string();
  const std::string secretDir = elsewhere.path().string();
  std::filesystem::create_symlink(secret, root_.path() / "Org" / "repo" / "escape.txt");
  std::filesystem::create_symlink(secretDir, root_.path() / "Org" / "repo" / "escapedir");
  std::filesystem::create_symlink("small.txt", root_.path() / "Org" / "repo" / "alias.txt");
  std::filesystem::create_symlink(".hidden", root_.path() / "Org" / "repo" / "unhidden.txt");
  LocalHub hub(LocalHub::serving(root_.path()));

  const std::string absolute = encodedSlashes(secret);
  const std::string absoluteDir = encodedSlashes(secretDir);
  const std::string up = "%2e%2e%2F%2e%2e%2F%2e%2e%2F%2e%2e%2F%2e%2e%2F%2e%2e%2F%2e%2e%2F%2e%2e";
  for (const std::string& target : std::vector<std::string>{
           "/Org/repo/resolve/main/" + absolute,
           "/Org/repo/resolve/main/dir" + absolute,
           "/Org/repo/resolve/main/dir%2F..%2F..%2F..%2F..%2F..%2F..%2F..%2F..%2F..%2F.." + absolute,
           "/Org/repo/resolve/main/" + up + absolute,
           "/Org/repo/resolve/main/%2E%2E%2F%2E%2E%2Foutside.txt",
           "/Org/repo/resolve/main/dir%2f%2e%2e%2f%2e%2e%2f%2e%2e%2foutside.txt",
           "/Org/repo/resolve/main/%2e%2e%2foutside.txt",
           "/Org/repo/resolve/main/small.txt%00",
           "/Org/repo/resolve/main/%2ehidden",
           "/Org/repo/resolve/main/escape.txt",
           "/Org/repo/resolve/main/escapedir/secret.txt",
           "/Org/repo/resolve/main/unhidden.txt",
           "/%2FOrg/repo/resolve/main/" + absolute,
           "/_storage/Org/repo/main/" + absolute,
           "/_storage/Org/repo/main/" + up + absolute,
           "/_storage/Org/repo/main/escape.txt",
           "/_storage/" + encodedSlashes(secretDir.substr(1)) + "/x/main/secret.txt",
           "/api/models/Org/repo/tree/main/" + absoluteDir,
           "/api/models/Org/repo/tree/main/" + up + absoluteDir,
           "/api/models/Org/repo/tree/main/escapedir",
           "/api/models/Org/repo/tree/main/dir%2F%2e%2e%2F%2e%2e",
       }) {
    SCOPED_TRACE(target);
    std::string body;
    EXPECT_EQ(get(hub, target, body).statusCode, 404);
    EXPECT_EQ(body.find("machine's own"), std::string::npos);
    EXPECT_EQ(body.find("secret"), std::string::npos);
    EXPECT_EQ(body.find("not in any repository"), std::string::npos);
  }

  // Links that stay inside the root, and encoded slashes between real parts, are served.
  std::string body;
  EXPECT_EQ(get(hub, "/Org/repo/resolve/main/alias.txt", body).statusCode, 200);
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(get(hub, "/Org/repo/resolve/main/dir%2Fbig.bin", body).statusCode, 200);
  EXPECT_EQ(body, content_);
  ASSERT_EQ(get(hub, "/api/models/Org/repo/tree/main", body).statusCode, 200);
  std::vector<std::string> listed;
  for (const auto& e : nlohmann::json::parse(body)) listed.push_back(e["path"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"alias.txt", "dir", "small.txt"}));
}

// A socket connected to the hub, non-blocking reads aside.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(LocalHubTest, SlowAndIdleClientsDoNotShutOutOthers) {
  // The server gets few descriptors, fewer than the slow clients: without a cap and a header
  // timeout they would hold every descriptor and the last request would never be read.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto o = LocalHub::serving(root_.path());
  o.extraArgs = {"--max-connections", "16", "--header-timeout", "0.5"};
  std::optional<LocalHub> hub;
  try {
    hub.emplace(o);
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);

  std::vector<int> slow;
  for (int i = 0; i < 60; ++i) {
    int fd = connectTo(hub->port());
    ASSERT_GE(fd, 0);
    const char half[] = "GET /Org/repo/resolve/ma";
    ASSERT_GT(::send(fd, half, sizeof half - 1, MSG_NOSIGNAL), 0);
    slow.push_back(fd);
  }
  int idle = connectTo(hub->port());
  ASSERT_GE(idle, 0);

  Request r;
  r.url = hub->baseURL() + "/Org/repo/resolve/main/small.txt";
  r.timeout = 30;
  std::string body;
  auto answer = platform::http::Session().fetch(r, body);
  EXPECT_EQ(answer.statusCode, 200);
  EXPECT_EQ(body, "hello");

  // The idle connection is closed by the server, not kept until the client leaves.
  pollfd p{idle, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20'000), 1);
  char c;
  EXPECT_EQ(::recv(idle, &c, 1, 0), 0);
  ::close(idle);
  for (int fd : slow) ::close(fd);
}

TEST_F(LocalHubTest, FaultsApplyPerPathAndCount) {
  LocalHub hub(LocalHub::serving(root_.path()));
  // One fault per line: path, action, options. A path ending in * covers what lies below it, and
  // times=1 uses the fault up after one request.
  hub.setFaults(
      "# comment\n/Org/repo/resolve/main/small.txt status 429 retry-after=7 times=1\n"
      "/Org/repo/resolve/main/dir/* no-etag\n");
  std::string body;
  auto limited = get(hub, "/Org/repo/resolve/main/small.txt", body);
  EXPECT_EQ(limited.statusCode, 429);
  EXPECT_EQ(limited.header("Retry-After"), "7");
  // The single 429 has been spent, so the same path is served normally again.
  EXPECT_EQ(get(hub, "/Org/repo/resolve/main/small.txt", body).statusCode, 200);
  EXPECT_EQ(body, "hello");
  auto bare = get(hub, "/Org/repo/resolve/main/dir/big.bin", body);
  EXPECT_FALSE(bare.header("ETag"));
  // no-etag takes away both validators, leaving a client nothing to make a safe range request
  // with.
  EXPECT_FALSE(bare.header("Last-Modified"));

  hub.setFaults("/Org/repo/resolve/main/small.txt drop\n");
  // A dropped connection yields no response at all, so it surfaces as an exception and not as a
  // status.
  EXPECT_THROW(get(hub, "/Org/repo/resolve/main/small.txt", body), platform::http::TransportError);

  auto log = hub.requestLog();
  // One entry for each of the four calls: the log survives the second setFaults, and the client
  // did not retry the dropped request.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "GET /Org/repo/resolve/main/small.txt 429 auth=none");
  // Status 0 marks a request that was never answered.
  EXPECT_EQ(log[3], "GET /Org/repo/resolve/main/small.txt 0 auth=none");
}

TEST_F(LocalHubTest, RedirectsToStorageAndLogsOnlyTheShapeOfTheToken) {
  auto o = LocalHub::serving(root_.path());
  o.redirect = true;
  LocalHub hub(o);
  std::string body;
  auto r = get(hub, "/Org/repo/resolve/main/small.txt", body, {{"Authorization", "Bearer hf_topsecret"}});
  EXPECT_EQ(r.statusCode, 200);
  EXPECT_EQ(body, "hello");
  // The response reports the address finally reached, not the one asked for.
  EXPECT_EQ(r.url, hub.baseURL() + "/_storage/Org/repo/main/small.txt");
  auto log = hub.requestLog();
  // A single fetch leaves two entries because the client follows the redirect itself. It stays on
  // the same host, so the authorization header is sent again.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "GET /Org/repo/resolve/main/small.txt 302 auth=bearer");
  EXPECT_EQ(log[1], "GET /_storage/Org/repo/main/small.txt 200 auth=bearer");
  for (const auto& l : log) EXPECT_EQ(l.find("topsecret"), std::string::npos);
}

}  // namespace
