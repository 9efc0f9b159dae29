// The command line's client of the agent's own local API: JSON over plain
// HTTP to the API address, 60 seconds for the whole exchange (twice the
// deadline join and leave give the engine). Every transport failure reads
// "the Tessaroute service isn't running"; a refusal carries the API's words.
#pragma once

#include <string>

#include "common/error.h"
#include "common/json.h"

namespace tr::agent {

inline constexpr const char* kServiceNotRunning = "the Tessaroute service isn't running";

// Sends request (when given) as compact JSON and, for a status below 300,
// stores the answer's JSON value in answer (when given; a body that is not
// JSON reads as null). The token, when not empty, goes in Authorization.
Error apiCall(const std::string& method, const std::string& path, const std::string& token,
              const json::Writer* request, json::Value* answer);

// The same, decoding the answer into a record with its fromJSON.
template <class T>
Error apiCallInto(const std::string& method, const std::string& path, const std::string& token,
                  const json::Writer* request, T& out) {
  json::Value answer;
  if (Error err = apiCall(method, path, token, request, &answer)) return err;
  return fromJSON(answer, out);
}

}  // namespace tr::agent
