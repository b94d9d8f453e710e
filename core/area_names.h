// The names of the two areas every node holds whatever it subscribes to: personal
// mail and the governance carrier, and the names of an area's governance states.
// The settings' rules, the message store and everything above them name these
// areas and states by these constants.
#pragma once

#include <string_view>

namespace vesk::area_names {

// The area of personal mail.
inline constexpr const char* NETMAIL_AREA = "NETMAIL";
// The area that carries governance records.
inline constexpr std::string_view GOV_AREA = "SYS.ANNOUNCE";

// The governance states of an area, as the area acts set them (no state: the area
// is as any node made it, neither approved nor barred).
inline constexpr std::string_view AREA_APPROVED = "approved";
inline constexpr std::string_view AREA_REJECTED = "rejected";
inline constexpr std::string_view AREA_FROZEN = "frozen";
inline constexpr std::string_view AREA_RETIRED = "retired";

}  // namespace vesk::area_names
