// Transport failures of the HTTP client, provoked with the local hub.
#include <gtest/gtest.h>

#include "platform/concurrency/Cancellation.h"
#include "platform/http/HttpClient.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::http::Request;
using platform::http::TransportError;
using vantrel::testing::LocalHub;

TEST(HttpClient, RefusedConnectionAndIdleTimeoutAreTransportErrors) {
  vantrel::testing::TempDir root;
  vantrel::testing::writeFile(root.path() / "Org" / "repo" / "f.bin", std::string(4096, 'f'));
  std::string base;
  {
    LocalHub hub(LocalHub::serving(root.path()));
    base = hub.baseURL();
    hub.setFaults("/Org/repo/resolve/main/f.bin stall 0 for=20\n");
    Request r;
    r.url = base + "/Org/repo/resolve/main/f.bin";
    r.timeout = 1;
    std::string body;
    try {
      platform::http::Session().fetch(r, body);
      FAIL() << "expected a time-out";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.code(), TransportError::Code::timedOut) << e.what();
    }
    EXPECT_TRUE(body.empty());
  }
  // The server is gone; its port refuses connections.
  Request r;
  r.url = base + "/Org/repo/resolve/main/f.bin";
  std::string body;
  try {
    platform::http::Session().fetch(r, body);
    FAIL() << "expected a refused connection";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.code(), TransportError::Code::cannotConnectToHost) << e.what();
    // The address is named as requested, port included.
    EXPECT_NE(std::string(e.what()).find(" [" + base + "/Org/repo/resolve/main/f.bin]"), std::string::npos)
        << e.what();
  }
}

TEST(HttpClient, InMemoryBodiesHaveALimit) {
  vantrel::testing::TempDir root;
  vantrel::testing::writeFile(root.path() / "Org" / "repo" / "f.bin", std::string(5000, 'f'));
  LocalHub hub(LocalHub::serving(root.path()));
  Request r;
  r.url = hub.baseURL() + "/Org/repo/resolve/main/f.bin";
  // The limit is inclusive: a body of exactly 5000 bytes passes, and lowering the limit by one
  // byte makes the same fetch fail.
  r.maxBodyBytes = 5000;
  std::string body;
  EXPECT_EQ(platform::http::Session().fetch(r, body).statusCode, 200);
  EXPECT_EQ(body.size(), 5000u);
  r.maxBodyBytes = 4999;
  EXPECT_THROW(platform::http::Session().fetch(r, body), TransportError);
}

TEST(HttpClient, ConfiguredProxyCarriesRemoteRequestsButNotLoopbackOnes) {
  vantrel::testing::TempDir root;
  vantrel::testing::writeFile(root.path() / "Org" / "repo" / "f.bin", "via proxy");
  LocalHub hub(LocalHub::serving(root.path()));
  platform::http::SessionConfiguration config;
  // The settings have to exist before the next line can write through them.
  config.proxies = platform::http::ProxySettings{};
  // The hub itself plays the proxy, so its request log shows which way each request came.
  config.proxies->http = platform::http::Proxy{"127.0.0.1", hub.port()};
  platform::http::Session session(config);

  Request r;
  // The .invalid domain is reserved and never resolves, so a 200 here is possible only through the
  // proxy.
  r.url = "http://models.example.invalid/Org/repo/resolve/main/f.bin";
  std::string body;
  EXPECT_EQ(session.fetch(r, body).statusCode, 200);
  EXPECT_EQ(body, "via proxy");
  r.url = hub.baseURL() + "/Org/repo/resolve/main/f.bin";
  EXPECT_EQ(session.fetch(r, body).statusCode, 200);
  auto log = hub.requestLog();
  ASSERT_EQ(log.size(), 2u);
  // A client sends the full URL to a proxy but only the path to the server itself. The two log
  // lines therefore prove that the second request, to a loopback address, went direct.
  EXPECT_EQ(log[0], "GET http://models.example.invalid/Org/repo/resolve/main/f.bin 200 auth=none");
  EXPECT_EQ(log[1], "GET /Org/repo/resolve/main/f.bin 200 auth=none");
}

TEST(HttpClient, OnlyHttpAndHttpsAreFetched) {
  std::string body;
  // Two well-formed URLs with other schemes and one string that is no URL must all end in the same
  // error code.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"}) {
    SCOPED_TRACE(url);
    Request r;
    r.url = url;
    try {
      platform::http::Session().fetch(r, body);
      FAIL() << "fetched";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.code(), TransportError::Code::badURL);
    }
  }
}

TEST(HttpClient, CancellationEndsATransferPromptly) {
  vantrel::testing::TempDir root;
  vantrel::testing::writeFile(root.path() / "Org" / "repo" / "f.bin", std::string(100000, 'f'));
  LocalHub hub(LocalHub::serving(root.path()));
  // The first 10 bytes get through, so onData runs and asks for cancellation; the transfer then
  // sits idle, and the client must notice the request without waiting for more data.
  hub.setFaults("/Org/repo/resolve/main/f.bin stall 10 for=30\n");
  struct Receiver : platform::http::StreamReceiver {
    bool onResponse(const platform::http::Response&) override { return true; }
    bool onData(const char*, size_t) override {
      platform::cancellation::request();
      // Returning true leaves cancellation as the only reason for the transfer to end.
      return true;
    }
  } receiver;
  Request r;
  r.url = hub.baseURL() + "/Org/repo/resolve/main/f.bin";
  EXPECT_THROW(platform::http::Session().stream(r, receiver), platform::CancellationError);
  // The request is not tied to one session, so without this reset it would still stand for later
  // tests in the same process. EXPECT_THROW does not leave the test on failure, so the reset is
  // reached either way.
  platform::cancellation::reset();
}

TEST(HttpClient, AReceiversExceptionReachesTheCallerAndTheSessionCarriesOn) {
  vantrel::testing::TempDir root;
  vantrel::testing::writeFile(root.path() / "Org" / "repo" / "f.bin", std::string(100000, 'f'));
  LocalHub hub(LocalHub::serving(root.path()));
  // A type of its own, so that the catch below cannot mistake an error raised by the client for
  // the receiver's.
  struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // Throws from exactly one callback, chosen by throwOnHead, and counts the chunks delivered so
  // that the test can see where the transfer stopped.
  struct Receiver : platform::http::StreamReceiver {
    bool throwOnHead = false;
    size_t bytes = 0;
    int dataCalls = 0;
    bool onResponse(const platform::http::Response&) override {
      if (throwOnHead) throw Refusal("head refused");
      return true;
    }
    bool onData(const char*, size_t size) override {
      ++dataCalls;
      bytes += size;
      if (!throwOnHead) throw Refusal("body refused");
      return true;
    }
  };
  // One session serves both aborted transfers and the final fetch; a new one each time would not
  // show that it recovers.
  platform::http::Session session;
  Request r;
  r.url = hub.baseURL() + "/Org/repo/resolve/main/f.bin";
  for (bool onHead : {true, false}) {
    SCOPED_TRACE(onHead ? "head" : "body");
    // A fresh receiver each round starts the chunk count at zero.
    Receiver receiver;
    receiver.throwOnHead = onHead;
    try {
      session.stream(r, receiver);
      FAIL() << "the receiver's exception was lost";
    } catch (const Refusal& e) {
      EXPECT_STREQ(e.what(), onHead ? "head refused" : "body refused");
    }
    // The transfer stopped at the throw: no body after a refused head, no second chunk after a refused one.
    EXPECT_EQ(receiver.dataCalls, onHead ? 0 : 1);
  }
  std::string body;
  EXPECT_EQ(session.fetch(r, body).statusCode, 200);
  // The full length shows that nothing left over from the aborted transfers was mixed into this
  // body.
  EXPECT_EQ(body.size(), 100000u);
}

}  // namespace
