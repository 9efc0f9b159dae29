// Small helpers for the portal's cpp-httplib handlers: JSON bodies in and out
// with the product's JSON rules, and errors as {"error": "..."}.
#pragma once

#include <httplib.h>

#include "common/error.h"
#include "common/json.h"

namespace tr::testbed {

void sendJSON(httplib::Response& res, int status, const json::Writer& body);
// The error's kind as the status when it is one (400..599), else 500.
void sendError(httplib::Response& res, const Error& err);
void sendError(httplib::Response& res, int status, const std::string& message);
// The request's body as a JSON object; a 400 error otherwise.
Result<json::Value> jsonBody(const httplib::Request& req);
// A member-reading error is the client's mistake: status 400.
Error badRequest(const Error& err);

}  // namespace tr::testbed
