#pragma once

namespace platform {

// Points any of standard input, output and error that is closed at /dev/null,
// so that the next file or socket the program opens cannot take its number and
// receive the console's lines. Safe to call more than once.
void reserve_standard_streams();

}  // namespace platform
