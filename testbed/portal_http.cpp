/*
 * Implements the portal handlers' JSON helpers: each response is one compact JSON value plus a
 * newline, errors are {"error": message}, and a failed read or a body that is not an object
 * becomes a 400.
 */
#include "testbed/portal_http.h"

namespace tr::testbed {

void sendJSON(httplib::Response& res, int status, const json::Writer& body) {
  res.status = status;
  res.set_content(json::dump(body) + "\n", "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  json::Writer body = json::Writer::object();
  body["error"] = message;
  sendJSON(res, status, body);
}

void sendError(httplib::Response& res, const Error& err) {
  // Example: kind 404 stays 404; kind 0 or 700 becomes 500.
  sendError(res, err.kind() >= 400 && err.kind() <= 599 ? err.kind() : 500, err.message());
}

Result<json::Value> jsonBody(const httplib::Request& req) {
  auto v = json::parse(req.body);
  if (!v.ok()) return Error(v.error().message(), 400);
  if (!v->is_object()) return Error("the request body must be a JSON object", 400);
  return *v;
}

Error badRequest(const Error& err) {
  if (!err) return err;
  return Error(err.message(), 400);
}

}  // namespace tr::testbed
