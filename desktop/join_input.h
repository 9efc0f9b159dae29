// Cleaning what the user types to join a business, and the portal override
// that points a join at another portal (TESSAROUTE_PORTAL).
#pragma once

#include <string>
#include <string_view>

namespace tr::desktop {

// Upper case, letters and digits only; eight of them get the dash of the
// printed form (HX29-TBLC). Any other count is returned without one.
std::string normaliseCode(std::string_view typed);

// TESSAROUTE_PORTAL with surrounding white space removed; empty when unset.
std::string portalOverride();

}  // namespace tr::desktop
