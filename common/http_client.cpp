/*
 * Runs one HTTP request at a time on libcurl's multi interface, so the wait can be woken when the
 * context ends. httpDo builds an easy handle from the HttpRequest and feeds the answer through
 * onBody and onHeader into a Transfer. It polls until curl finishes or the context ends, then maps
 * curl's result to Errors that name the method and the quoted URL.
 */
#include "common/http_client.h"

#include <curl/curl.h>
#include <mutex>

#include "common/strings.h"

namespace tr {
namespace {

// Per-request state that both callbacks write into through the user pointer.
struct Transfer {
  HttpResponse resp;
  size_t maxBody = 0;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  // Room left under maxBody, clamped at zero: with maxBody 10, 8 bytes kept and a 5-byte chunk,
  // room is 2, so 2 bytes are appended and the answer is marked truncated.
  size_t room = t->maxBody - std::min(t->maxBody, t->resp.body.size());
  if (n > room) {
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    // A return count other than n makes curl abort with CURLE_WRITE_ERROR, which httpDo turns back
    // into success when truncated is set.
    return CURL_WRITEFUNC_ERROR;  // stop reading: the rest is not wanted
  }
  t->resp.body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  std::string line(data, n);
  if (startsWith(line, "HTTP/")) {
    // A status line starts a new header block, so only the last answer's headers are kept.
    t->resp.headers.clear();  // a new answer after a redirect
    return n;
  }
  auto colon = line.find(':');
  // Names are trimmed and lower-cased, and a later duplicate overwrites an earlier one; lines
  // without a colon, such as the blank end line, are skipped.
  if (colon != std::string::npos) t->resp.headers[toLower(trimSpace(line.substr(0, colon)))] = trimSpace(line.substr(colon + 1));
  return n;
}

std::string methodWord(const std::string& m) {
  // Error texts name the method as "Get", "Post", ….
  std::string w = toLower(m);
  // "POST" becomes "Post".
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

}  // namespace

void httpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HttpResponse> httpDo(const Context& ctx, const HttpRequest& req) {
  httpGlobalInit();
  std::string what = methodWord(req.method) + " " + quote(req.url);
  // A context that has already ended fails before any curl handle is made.
  if (Error err = ctx.err()) return wrap(err, what);

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return Error(what + ": cannot start the HTTP client");
  }
  Transfer t;
  t.maxBody = req.maxBody;
  curl_slist* headers = nullptr;
  for (auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // Never send "Expect: 100-continue": it costs a round trip for small bodies.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  // Without NOSIGNAL, curl may use signals for DNS timeouts, which is unsafe in a threaded
  // program.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never downgrades an https request (with its secrets) to plain http.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, startsWith(toLower(req.url), "https:") ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, req.caFile.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy the body; req.body outlives the transfer because the handle is
    // cleaned up before returning.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    }
  }
  curl_multi_add_handle(multi, easy);

  // The context's end wakes the poll below at once.
  ContextCallback wake = ctx.onDone([multi] { curl_multi_wakeup(multi); });
  // Starts at 1 so that the loop runs curl_multi_perform at least once.
  int running = 1;
  CURLcode result = CURLE_OK;
  bool canceled = false;
  while (running > 0) {
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) break;
    if (ctx.done()) {
      canceled = true;
      break;
    }
    // Waits up to 1000 ms for socket activity; curl_multi_wakeup from the onDone callback ends the
    // wait early, and done() is checked again right after.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (ctx.done()) {
      canceled = true;
      break;
    }
  }
  // The callback must be unregistered, waiting out any run in progress, before multi is freed
  // below, since the callback uses it.
  wake.reset();
  if (!canceled) {
    int left = 0;
    // The transfer's outcome is read from its DONE message; after a cancel it is not needed.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
  }
  long status = 0;
  // The status must be read while the easy handle still exists.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);

  // A cancel keeps the context's kind (kCanceled or kDeadline) under the request's name.
  if (canceled) return wrap(ctx.err(), what);
  if (result == CURLE_WRITE_ERROR && t.resp.truncated) result = CURLE_OK;
  if (result == CURLE_OPERATION_TIMEDOUT) return Error(what + ": timeout exceeded while awaiting the answer", kDeadline);
  if (result == CURLE_COULDNT_CONNECT) return Error(what + ": connection refused", kRefused);
  if (result != CURLE_OK) return Error(what + ": " + curl_easy_strerror(result));
  t.resp.status = static_cast<int>(status);
  return std::move(t.resp);
}

}  // namespace tr
