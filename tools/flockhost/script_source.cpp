// Reading a patch script: one bounded stdio read for files and standard input alike.
#include "script_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace flockhost::tools {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string reasonOf(int error) {
  if (error == EISDIR) return "it is a folder";
  if (error == EBADF) return "it is closed";
  return std::strerror(error);
}

// Up to one byte past the limit, so that a longer stream is told from one that fits.
bool readBounded(std::FILE* in, std::string& text, std::string* why) {
  char chunk[1 << 16];
  while (text.size() <= kMaxScriptBytes) {
    const size_t want = std::min(sizeof chunk, kMaxScriptBytes + 1 - text.size());
    const size_t got = std::fread(chunk, 1, want, in);
    text.append(chunk, got);
    if (got < want) break;
  }
  if (std::ferror(in)) {
    *why = reasonOf(errno);
    return false;
  }
  if (text.size() > kMaxScriptBytes) {
    *why = "longer than " + std::to_string(kMaxScriptBytes >> 20) + " MiB, the limit of a script";
    return false;
  }
  return true;
}

}  // namespace

bool readScript(const std::string& path, bool stdinClosed, std::string& text, std::string* why) {
  text.clear();
  bool ok = false;
  if (path == "-") {
    if (stdinClosed) {
      *why = reasonOf(EBADF);
      return false;
    }
    ok = readBounded(stdin, text, why);
  } else {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      *why = reasonOf(EISDIR);
      return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
      *why = reasonOf(errno);
      return false;
    }
    ok = readBounded(file, text, why);
    std::fclose(file);
  }
  if (!ok) return false;
  // A NUL would end the tokens and messages printed from the line: no script has one.
  if (const size_t nul = text.find('\0'); nul != std::string::npos) {
    const auto line = std::count(text.begin(), text.begin() + static_cast<long>(nul), '\n') + 1;
    *why = "not a text script (a NUL byte on line " + std::to_string(line) + ")";
    return false;
  }
  if (std::string_view(text).starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  return true;
}

}  // namespace flockhost::tools
