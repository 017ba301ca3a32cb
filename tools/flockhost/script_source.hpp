// Reading a patch script from a file or standard input, refusing what is no text script.
#pragma once

#include <cstddef>
#include <string>

namespace flockhost::tools {

// No patch comes near this; it stops a device such as /dev/zero from filling the memory.
constexpr size_t kMaxScriptBytes = size_t{16} << 20;

// [main] The script at PATH ("-": standard input, which is closed when STDIN_CLOSED), its
// leading UTF-8 byte-order mark left out. False with *why ("it is a folder", "it is closed",
// the system's reason, a NUL byte, or the size limit).
bool readScript(const std::string& path, bool stdinClosed, std::string& text, std::string* why);

}  // namespace flockhost::tools
