#pragma once
// What every hub request shares: the session, the access token, the offline switch, and the
// checks and header parsers for hub replies.
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/HttpClient.h"

namespace corva::HFClient {

// One session for all hub requests that bring none, made on first use with the proxy settings.
const platform::http::Session& session();
// The configuration the shared session was made with.
platform::http::SessionConfiguration sessionConfiguration();

bool offlineMode();
void setOfflineMode(bool on);

// HF_TOKEN, else HUGGING_FACE_HUB_TOKEN, else HUGGINGFACEHUB_API_TOKEN; the first one set wins,
// also when empty. Read on every call.
std::optional<std::string> huggingFaceToken();
// Whether `url` has the hub's own scheme, host and port.
bool isHubOrigin(const std::string& url);
// Adds "Authorization: Bearer <token>" when a token exists and the request goes to the hub itself.
void authorize(platform::http::Request& request);

bool looksLikeHTML(std::string_view data);
// Throws DownloadError::htmlErrorResponse when the body is an HTML or XML page.
void validateJSONResponse(std::string_view data, const std::string& path);
// Seconds from "Retry-After" (a number, or an HTTP date), never negative.
std::optional<double> retryAfter(const platform::http::Response& response);
// The rel="next" address of the "Link" header.
std::optional<std::string> nextPageURL(const platform::http::Response& response);

}  // namespace corva::HFClient
