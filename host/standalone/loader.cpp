// Finds, loads and starts plug-ins: once per patch name per process, as the real host does.
#include <filesystem>
#include <map>
#include <string>

#include "platform.hpp"
#include "standalone.hpp"

namespace flockhost::host {

namespace {

struct Loaded {
  ObjectClass* cls = nullptr;
  std::string failure;  // why it cannot be used, when cls is null
  bool settled = true;  // false: nothing was loaded, so a later attempt may find it
};

std::map<std::string, Loaded, std::less<>>& loadedPlugins() {
  static auto* m = new std::map<std::string, Loaded, std::less<>>;
  return *m;
}

// A patch name must be a plain file name, so that a script cannot load code from elsewhere.
bool plainName(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Loaded load(const std::string& dir, const std::string& name) {
  const std::string quoted = "\"" + name + "\"";
  const std::string folder = dir.empty() ? platform::executableDir() : dir;
  const std::string file = name + platform::kPluginSuffix;
  const std::filesystem::path path = std::filesystem::path(folder) / file;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return {nullptr, "unknown class " + quoted + " (no " + file + " in \"" + folder + "\")", false};
  std::string error;
  void* lib = platform::openLibrary(path.string(), &error);
  if (!lib) return {nullptr, "cannot load plug-in " + quoted + ": " + error, false};
  void* entry = platform::findOwnSymbol(lib, "main", path.string());
  if (!entry) {
    platform::closeLibrary(lib);
    return {nullptr, "plug-in " + quoted + " has no main"};
  }
  // The library stays loaded for the life of the process: its classes and symbols are used
  // until then.
  beginPluginLoad(name);
  const int status = reinterpret_cast<int (*)()>(entry)();
  MaxClass* cls = endPluginLoad();
  if (status != 0) {
    return {nullptr, "plug-in " + quoted + ": main gave " + std::to_string(status)};
  }
  if (!cls) return {nullptr, "plug-in " + quoted + " registered no class"};
  return {pluginObjectClass(*cls), {}};
}

}  // namespace

ObjectClass* loadPluginClass(const std::string& dir, std::string_view patchName,
                             std::string* reason) {
  if (!plainName(patchName)) {
    if (reason) *reason = "invalid class name \"" + std::string(patchName) + "\"";
    return nullptr;
  }
  auto& plugins = loadedPlugins();
  auto it = plugins.find(patchName);
  if (it == plugins.end()) {
    const std::string name(patchName);
    Loaded result = load(dir, name);
    if (!result.settled) {
      if (reason) *reason = result.failure;
      return nullptr;
    }
    it = plugins.emplace(name, std::move(result)).first;
  }
  if (!it->second.cls && reason) *reason = it->second.failure;
  return it->second.cls;
}

}  // namespace flockhost::host
