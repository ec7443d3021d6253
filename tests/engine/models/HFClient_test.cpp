/*
 * Feeds hand-built responses and strings to the hub client's parsing helpers, with no server
 * involved: retry delays, links to the next page, detection of web pages and choice of token. Two
 * small functions build a response with one header and a date in HTTP form, and tables of cases
 * run through them. The token test is the one that changes process-wide settings, so it creates a
 * StoreTest to clear them first and restore them at the end.
 */
#include "engine/models/HFClient.h"

#include <gtest/gtest.h>

#include <ctime>

#include "engine/models/DownloadTypes.h"
#include "tests/engine/models/Fixtures.h"

namespace corva {
namespace {

using platform::http::Response;

Response withHeader(const std::string& name, const std::string& value) {
  Response r;
  r.statusCode = 200;
  r.headers.add(name, value);
  return r;
}

// HTTP dates are in GMT, hence gmtime_r and not local time. The day and month names come from the
// C locale, which is English unless the program changes it. The text takes 29 characters, well
// within the buffer.
std::string httpDate(std::time_t t) {
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

TEST(HFClient, RetryAfterNumbersDatesAndGarbage) {
  struct Case {
    const char* value;
    std::optional<double> expected;
  };
  // The whole value must be a number: a leading space or a trailing unit makes it unusable. No
  // value means the server gave no usable delay, whereas 0 means retry at once, and negative
  // numbers are raised to 0.
  const Case cases[] = {
      {"120", 120},         {"-5", 0},         {"1.5", 1.5}, {"0", 0}, {"soon", std::nullopt}, {" 5", std::nullopt},
      {"5s", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", c.value)), c.expected);
  }
  EXPECT_EQ(HFClient::retryAfter(Response{}), std::nullopt);

  // The date has whole seconds and the clock is read again during parsing, so the result falls
  // somewhat below 10. The lower bound of 8 leaves room for a slow machine.
  auto ahead = HFClient::retryAfter(withHeader("retry-after", httpDate(std::time(nullptr) + 10)));
  ASSERT_TRUE(ahead);
  EXPECT_GT(*ahead, 8.0);
  EXPECT_LE(*ahead, 10.0);
  EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", httpDate(std::time(nullptr) - 100))), 0.0);
  // An impossible day is refused, not carried over into January.
  EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "Fri, 32 Dec 2026 10:00:00 GMT")), std::nullopt);
}

TEST(HFClient, NextPageFromLinkHeaderForms) {
  struct Case {
    const char* link;
    std::optional<std::string> expected;
  };
  // The position of the next link does not matter, rel is matched without regard to case, with or
  // without quotes, and may hold several words. A missing angle bracket or a target that is no URL
  // gives no next page, which ends the paging.
  const Case cases[] = {
      {"<https://hub/a?cursor=2>; rel=\"next\", <https://hub/a?cursor=0>; rel=\"prev\"", "https://hub/a?cursor=2"},
      {"<https://hub/a?cursor=0>; rel=\"prev\", <https://hub/a?cursor=2>; rel=\"next\"", "https://hub/a?cursor=2"},
      {"<https://hub/a?cursor=0>; rel=\"prev\"", std::nullopt},
      {"<https://hub/a?cursor=3>; REL=NEXT", "https://hub/a?cursor=3"},
      {"<https://hub/a?cursor=4>; rel=\"prev next\"", "https://hub/a?cursor=4"},
      {"<https://hub/a?cursor=5>; rel=next; title=\"x\"", "https://hub/a?cursor=5"},
      {"<https://hub/a?cursor=6; rel=next", std::nullopt},
      {"https://hub/a; rel=next", std::nullopt},
      {"<not a url>; rel=next", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(HFClient::nextPageURL(withHeader("Link", c.link)), c.expected);
  }
  EXPECT_EQ(HFClient::nextPageURL(Response{}), std::nullopt);
}

TEST(HFClient, HtmlDetectionAndJsonValidation) {
  EXPECT_TRUE(HFClient::looksLikeHTML("  \n\t<!DOCTYPE HTML><html>"));
  EXPECT_TRUE(HFClient::looksLikeHTML("<HTML lang=en>"));
  EXPECT_TRUE(HFClient::looksLikeHTML("<?xml version=\"1.0\"?><Error/>"));
  EXPECT_FALSE(HFClient::looksLikeHTML("[{\"path\":\"a\"}]"));
  EXPECT_FALSE(HFClient::looksLikeHTML(std::string(600, ' ') + "<html>"));  // beyond the first 512 bytes
  // Stray bytes ahead of the tag are not skipped the way white space is.
  EXPECT_TRUE(HFClient::looksLikeHTML("\xef\xbf<html") == false);

  std::string page =
      "\n  <!doctype html><html><head><title>Too many requests</title></head><body>" + std::string(200, 'x');
  try {
    HFClient::validateJSONResponse(page, "Encoder.mlmodelc");
    FAIL() << "expected htmlErrorResponse";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Case::htmlErrorResponse);
    // The snippet leaves out the newline and two spaces in front, hence the 3, and is cut to 100
    // characters.
    std::string snippet = page.substr(3, 100);
    EXPECT_EQ(e.reason(), snippet);
    EXPECT_EQ(
        std::string(e.what()),
        "HuggingFace returned HTML instead of JSON for Encoder.mlmodelc (rate limit or server issue): " + snippet);
  }
  EXPECT_NO_THROW(HFClient::validateJSONResponse("[{\"path\":\"a\",\"type\":\"file\"}]", ""));
  EXPECT_THROW(HFClient::validateJSONResponse("<Error>denied</Error>", ""), DownloadError);
  // Not UTF-8 and not markup: left for the JSON parser to judge.
  EXPECT_NO_THROW(HFClient::validateJSONResponse("\xff\xfe[]", ""));
}

TEST(HFClient, TokenPrecedenceAndAuthorizationHeader) {
  // Must come first: it removes tokens set on the developer's machine, and being destroyed last it
  // also clears the base URL.
  testfixtures::StoreTest env;
  ModelRegistry::setBaseURL("https://hub.test");
  EXPECT_EQ(HFClient::huggingFaceToken(), std::nullopt);
  platform::http::Request none;
  none.url = "https://hub.test/Org/repo/resolve/main/a.bin";
  HFClient::authorize(none);
  EXPECT_EQ(none.headers.get("Authorization"), std::nullopt);

  // The variables are added from the weakest to the strongest, so each new one has to win over
  // those already set.
  vantrel::testing::ScopedEnv api("HUGGINGFACEHUB_API_TOKEN", "third");
  EXPECT_EQ(HFClient::huggingFaceToken(), "third");
  vantrel::testing::ScopedEnv hub("HUGGING_FACE_HUB_TOKEN", "second");
  EXPECT_EQ(HFClient::huggingFaceToken(), "second");
  // A variable that is set but empty still takes precedence. The token is then an empty string,
  // not absent, and the header is sent with nothing after "Bearer ".
  vantrel::testing::ScopedEnv hf("HF_TOKEN", "");
  EXPECT_EQ(HFClient::huggingFaceToken(), "");
  platform::http::Request r;
  r.url = "https://hub.test/api/models/Org/repo/tree/main";
  HFClient::authorize(r);
  EXPECT_EQ(r.headers.get("Authorization"), "Bearer ");
}

}  // namespace
}  // namespace corva
