/*
 * Finds the kind of the value and applies that kind's own test for zero or emptiness; null matches
 * no branch and ends at false.
 */
#include "platform/text/truth.h"

#include <string>

namespace vesk::text {

bool truth(const nlohmann::ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    // -0.0 equals 0.0 and is false; NaN equals nothing, so it is true.
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_binary()) return !v.get_binary().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

}  // namespace vesk::text
