// Plug-in loading on Windows: LoadLibrary and GetProcAddress.
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform.hpp"

namespace flockhost::platform {

namespace {

// Loads plug-ins through the wide-character Windows calls and turns the system's last error into
// text for the caller. openLibrary widens its path first, and asks for the error text straight
// after the failure, since another system call could replace the code.
std::wstring widen(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), n);
  // With length -1 the count includes the terminator: "abc" gives n = 4, and this leaves 3
  // characters.
  wide.resize(static_cast<size_t>(n - 1));
  return wide;
}

std::string lastErrorText() {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, GetLastError(), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string why = n > 0 && text ? std::string(text, n) : std::string("unknown reason");
  // The system allocated this buffer, so it is freed here, after the copy; a null pointer does no
  // harm.
  LocalFree(text);
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) {
    why.pop_back();
  }
  return why;
}

}  // namespace

const char* const kPluginSuffix = ".mxe64";

void* openLibrary(const std::string& path, std::string* error) {
  HMODULE lib = LoadLibraryW(widen(path).c_str());
  if (!lib && error) *error = lastErrorText();
  return reinterpret_cast<void*>(lib);
}

void closeLibrary(void* library) {
  if (library) FreeLibrary(static_cast<HMODULE>(library));
}

// GetProcAddress looks only at the module's own exports.
void* findOwnSymbol(void* library, const char* name, const std::string& /*path*/) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string executableDir() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  // A result equal to MAX_PATH means the path was cut short, so it is not used.
  if (n == 0 || n >= MAX_PATH) return ".";
  return std::filesystem::path(std::wstring(buf, n)).parent_path().string();
}

}  // namespace flockhost::platform
