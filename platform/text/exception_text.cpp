/*
 * Rethrows the stored exception to learn its type.
 */
#include "platform/text/exception_text.h"

namespace vesk::text {

std::string exception_text(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined, so it is answered first.
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace vesk::text
