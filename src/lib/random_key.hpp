// Keys nobody can guess: the page's bridge key, the ids of granted files.
#pragma once

#include <string>

namespace tarnwick {

// 128 bits from the system's CSPRNG (getrandom), as 32 lower-case hex digits. Throws std::runtime_error
// when the random source fails, which it does not on any kernel the program runs on.
std::string random_key();

}  // namespace tarnwick
