// The platform's part of loading plug-ins; one implementation file per platform.
#pragma once

#include <string>

namespace flockhost::platform {

// The file name suffix of a plug-in.
extern const char* const kPluginSuffix;
// Loads a shared library; null with *error set when it cannot.
void* openLibrary(const std::string& path, std::string* error);
void closeLibrary(void* library);
// The address of NAME defined in that very library (not in one it depends on), or null.
void* findOwnSymbol(void* library, const char* name, const std::string& path);
// The folder of the running program, or "." when it cannot be told.
std::string executableDir();

}  // namespace flockhost::platform
