// Plug-in loading on POSIX systems: dlopen and dlsym.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>

#include "platform.hpp"

namespace flockhost::platform {

// Opens a plug-in, resolves its entry by name and refuses an address that dladdr places in another
// file. The path given to findOwnSymbol must therefore name the file that openLibrary loaded.
const char* const kPluginSuffix = ".so";

void* openLibrary(const std::string& path, std::string* error) {
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // this plug-in's symbols from resolving references in libraries loaded later.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib && error) {
    const char* why = dlerror();
    *error = why ? why : "unknown reason";
  }
  return lib;
}

void closeLibrary(void* library) {
  if (library) dlclose(library);
}

void* findOwnSymbol(void* library, const char* name, const std::string& path) {
  void* sym = dlsym(library, name);
  if (!sym) return nullptr;
  // dlsym also searches the library's dependencies; only the plug-in's own entry counts.
  Dl_info info{};
  if (dladdr(sym, &info) == 0 || !info.dli_fname) return nullptr;
  std::error_code ec;
  return std::filesystem::equivalent(info.dli_fname, path, ec) ? sym : nullptr;
}

std::string executableDir() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the string is built from n.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path().string();
}

}  // namespace flockhost::platform
