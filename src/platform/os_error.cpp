/*
 * Turns errno values into text with the number appended, and sends Boost error codes there only
 * when their category is one whose values are errno numbers.
 */
#include "platform/os_error.hpp"

#include <boost/system/system_category.hpp>

#include <system_error>

namespace platform {

std::string os_error_text(int errno_value) {
  return std::generic_category().message(errno_value) + " (os error " + std::to_string(errno_value) + ")";
}

std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace platform
