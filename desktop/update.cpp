/*
 * Decides whether the joined portal offers a newer app: updatePortal picks the portal to ask,
 * fetchUpdate reads its manifest over HTTPS, and newerVersion compares the announced version with
 * the running one. versionPart guards against overflow, so a malformed number counts as 0 rather
 * than failing. An update is returned only when its mac download lies under the same portal base.
 */
#include "desktop/update.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <sstream>

#include "common/http_client.h"
#include "common/json.h"
#include "common/strings.h"

namespace tr::desktop {
namespace {

// A part read as a decimal number from its start: white space skipped, an
// optional sign, then digits. Anything unreadable or beyond 64 bits is 0.
int64_t versionPart(const std::vector<std::string>& parts, size_t i) {
  if (i >= parts.size()) return 0;
  const std::string& p = parts[i];
  size_t k = 0;
  while (k < p.size() && std::isspace(static_cast<unsigned char>(p[k]))) ++k;
  bool negative = false;
  if (k < p.size() && (p[k] == '+' || p[k] == '-')) negative = p[k++] == '-';
  if (k >= p.size() || !std::isdigit(static_cast<unsigned char>(p[k]))) return 0;
  // A negative part may reach one past INT64_MAX in magnitude so that INT64_MIN itself parses:
  // "-9223372036854775808" ends exactly at limit, and the return below gives the minimum.
  uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : std::numeric_limits<int64_t>::max();
  uint64_t n = 0;
  for (; k < p.size() && std::isdigit(static_cast<unsigned char>(p[k])); ++k) {
    uint64_t d = static_cast<uint64_t>(p[k] - '0');
    // Refuses a digit before n*10+d could pass limit: with limit 9223372036854775807 and n
    // 922337203685477580, d 8 gives (limit-8)/10 = 922337203685477579, which n exceeds, so the
    // part reads as 0; d 7 still fits.
    if (n > (limit - d) / 10) return 0;
    n = n * 10 + d;
  }
  if (negative) return n == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

std::vector<std::string> versionParts(std::string_view v) {
  // Only a lowercase v is dropped, so "v1.2.3" and "1.2.3" compare equal.
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return split(v, '.');
}

// The first JSON value of the body; what follows it is not looked at.
Result<json::Value> firstValue(const std::string& body) {
  try {
    std::istringstream in(body);
    json::Value v;
    in >> v;
    return v;
  } catch (const std::exception& e) {
    return Error(std::string("invalid manifest: ") + e.what());
  }
}

}  // namespace

bool newerVersion(std::string_view candidate, std::string_view current) {
  auto a = versionParts(candidate), b = versionParts(current);
  for (size_t i = 0; i < 3; ++i) {
    int64_t x = versionPart(a, i), y = versionPart(b, i);
    if (x != y) return x > y;
  }
  return false;
}

std::string updatePortal(const ServiceStatus& status) {
  for (const Membership& m : status.Memberships)
    if (!m.PortalURL.empty()) return m.PortalURL;
  return status.DefaultPortal;
}

Result<std::optional<Update>> fetchUpdate(const UpdateRequest& r) {
  if (!startsWith(r.portal, "https://")) return Error("the portal is not reached over HTTPS");
  std::string base = r.portal;
  while (!base.empty() && base.back() == '/') base.pop_back();

  HttpRequest req;
  req.url = base + "/api/app/latest";
  req.timeout = r.timeout;
  req.maxBody = kMaxManifest;
  req.caFile = r.caFile;
  auto resp = httpDo(Context::background(), req);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return errorf("the portal answered %d", resp->status);

  auto v = firstValue(resp->body);
  if (!v.ok()) return v.error();
  if (Error err = json::expectObject(*v, "manifest")) return err;
  std::string version, windows, mac;
  if (Error err = json::get(*v, "version", version)) return err;
  if (Error err = json::get(*v, "windows", windows)) return err;
  if (Error err = json::get(*v, "mac", mac)) return err;

  // A download anywhere but on the portal that announced it is no update.
  bool samePortal = !mac.empty() && startsWith(mac, base + "/");
  if (samePortal && newerVersion(version, r.appVersion)) return std::optional<Update>(Update{version, mac});
  return std::optional<Update>();
}

}  // namespace tr::desktop
