/*
 * Makes one call to the agent's local API and turns the reply into an Error. The request goes to
 * apiAddr() with the JSON content type, the X-Tessaroute header the API's guard wants and, when
 * given, the bearer token. It waits at most 60 seconds, accepts at most 16 MiB and never follows
 * redirects. A status below 300 succeeds and hands back the parsed body. Any other status fails
 * with the reply's "error" text, or else with the status code and its reason phrase.
 */
#include "agent/api_client.h"

#include <chrono>

#include "agent/paths.h"
#include "common/http_client.h"
#include "common/strings.h"

namespace tr::agent {
namespace {

constexpr std::chrono::seconds kCallLimit{60};
// 16 << 20 is 16,777,216 bytes, 16 MiB.
constexpr size_t kMaxAnswer = 16 << 20;

// The reason phrase of a status line, for refusals without an "error" member.
const char* reasonPhrase(int status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

Error apiCall(const std::string& method, const std::string& path, const std::string& token,
              const json::Writer* request, json::Value* answer) {
  HttpRequest req;
  req.method = method;
  req.url = "http://" + apiAddr() + path;
  req.headers = {{"Content-Type", "application/json"}, {"X-Tessaroute", "1"}};
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (request != nullptr) req.body = json::dump(*request);
  req.timeout = kCallLimit;
  req.maxBody = kMaxAnswer;
  // The agent's API never redirects; following one would carry the token away.
  req.followRedirects = false;

  Result<HttpResponse> resp = httpDo(Context::background(), req);
  // Any transport failure, whatever its cause, is reported only as kServiceNotRunning.
  if (!resp.ok()) return Error(kServiceNotRunning);

  json::Value value;  // null unless the body is JSON
  // A body that does not parse leaves value null instead of failing the call.
  if (Result<json::Value> parsed = json::parse(resp->body); parsed.ok()) value = std::move(*parsed);

  // 3xx replies are not followed, so they fall through to the refusal path below.
  if (resp->status < 300) {
    if (answer != nullptr) *answer = std::move(value);
    return Error();
  }
  if (value.is_object()) {
    const json::Value* msg = json::member(value, "error");
    // Only a non-empty string "error" member is used; its Error carries the HTTP status as its
    // code.
    if (msg != nullptr && msg->is_string() && !msg->get<std::string>().empty()) {
      return Error(msg->get<std::string>(), resp->status);
    }
  }
  // For example, 404 with no usable "error" gives "404 Not Found", and 418 gives just "418".
  std::string line = std::to_string(resp->status);
  const char* reason = reasonPhrase(resp->status);
  if (*reason != '\0') line += std::string(" ") + reason;
  return Error(line, resp->status);
}

}  // namespace tr::agent
