// The console as the core writes to it: every error and post becomes one line of the host's.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace flockhost::host {

std::string vformat(const char* fmt, va_list args);
// "TEXT" as an error; RECORD is the object it concerns, or null.
void printError(std::string_view text, const void* record = nullptr);

}  // namespace flockhost::host
