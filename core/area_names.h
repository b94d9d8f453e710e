// The names of the two areas every node holds whatever it subscribes to: personal
// mail and the governance carrier. The settings' rules, the message store and
// everything above them name these areas by these constants.
#pragma once

#include <string_view>

namespace vesk::area_names {

// The area of personal mail.
inline constexpr const char* NETMAIL_AREA = "NETMAIL";
// The area that carries governance records.
inline constexpr std::string_view GOV_AREA = "SYS.ANNOUNCE";

}  // namespace vesk::area_names
