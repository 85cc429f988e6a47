#pragma once
#include <boost/system/error_code.hpp>

#include <string>

namespace platform {

// An operating-system error as the program prints it: "Address already in use (os error 98)".
// Errors of other kinds (end of stream, resolver, library errors) print their message alone.
std::string os_error_text(const boost::system::error_code& ec);
std::string os_error_text(int errno_value);

}  // namespace platform
