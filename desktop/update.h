// The update check: the portal that the device is joined to announces the
// latest app version at /api/app/latest; a newer one whose download lies on
// that same portal is offered in the window. The app never downloads or
// installs anything itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "desktop/service.h"

namespace tr::desktop {

// True when candidate is newer than current, comparing the first three
// dot-separated numbers ("v" prefix allowed; a missing or unreadable part is 0).
bool newerVersion(std::string_view candidate, std::string_view current);

// The portal to ask: the first membership's non-empty portal address, in the
// agent's order, else the agent's default portal.
std::string updatePortal(const ServiceStatus& status);

struct UpdateRequest {
  std::string portal;
  std::string appVersion;
  std::chrono::milliseconds timeout{15000};
  std::string caFile;  // tests trust their own portal's certificate
};

// One check. An error means the check stopped without a readable manifest
// (not HTTPS, no answer, a status other than 200, an unreadable or oversized
// manifest): the offer held so far stays. Otherwise the new offer, which is
// none when nothing newer lies on the portal.
Result<std::optional<Update>> fetchUpdate(const UpdateRequest& req);

inline constexpr size_t kMaxManifest = 64 * 1024;

}  // namespace tr::desktop
