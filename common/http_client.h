// The one HTTP client of the product, on libcurl: each request has an overall
// time limit, ends at once when its context ends, follows redirects as a
// browser does, keeps no cookies and reads at most a set number of bytes.
// HTTPS certificates are checked against the system's trust store.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace tr {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{20000};  // overall limit; the context may end sooner
  size_t maxBody = 1 << 20;                  // bytes of the answer kept; the rest is not read
  bool followRedirects = true;
  std::string caFile;  // PEM certificates trusted instead of the system's store (tests); empty: the store
};

struct HttpResponse {
  int status = 0;
  std::string body;
  bool truncated = false;  // the answer was longer than maxBody
  std::map<std::string, std::string> headers;  // lower-case names; last one wins
};

// Transport failures (refused, timed out, canceled, bad certificate) are
// errors; any HTTP status is an answer. The error text names the method and
// the address, as in: Post "http://…/api/agent/join": connection refused.
Result<HttpResponse> httpDo(const Context& ctx, const HttpRequest& req);

// curl_global_init is not thread-safe; call once early in main (httpDo also
// calls it, guarded, for tests).
void httpGlobalInit();

}  // namespace tr
