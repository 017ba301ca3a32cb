// The console entries: every error and post goes to the host's console as one line.
#include "console.hpp"

#include <cstdio>
#include <string>

#include "backend.hpp"
#include "classes.hpp"
#include "jitclass.hpp"
#include "records.hpp"

namespace flockhost::host {

// Turns formatted messages and error codes into single strings and hands them to the host's
// console. Formatting makes two passes, one on a copy of the arguments to measure and one to
// write, because a va_list can be walked only once; a null format, an empty result or a formatting
// error gives an empty string. The entries attach an object to an error only after looking it up
// as a known record.
std::string vformat(const char* fmt, va_list args) {
  if (!fmt) return {};
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, again);
  va_end(again);
  if (n <= 0) return {};
  // One byte more for the terminator vsnprintf writes; the resize below removes it again.
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

void printError(std::string_view text, const void* record) {
  backend::consoleError(text, record);
}

}  // namespace flockhost::host

using namespace flockhost::host;
namespace backend = flockhost::backend;

namespace {

// The four characters of a code, or its number when they are not all printable.
std::string codeText(t_jit_err code) {
  // Unsigned, so the shifts bring in no sign bits.
  const auto u = static_cast<uint32_t>(code);
  std::string text;
  // Highest byte first: 0x4A4D5458 reads "JMTX".
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((u >> shift) & 0xFF);
    // One unprintable byte discards the characters collected so far, so code 0 reads "0".
    if (c < 0x20 || c > 0x7E) return std::to_string(code);
    text += c;
  }
  return text;
}

}  // namespace

extern "C" {

void object_error(t_object* x, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = vformat(fmt, args);
  va_end(args);
  // A pointer that is not a live record is left out, and the text is still printed.
  printError(text, isLiveRecord(x) ? x : nullptr);
}

void post(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = vformat(fmt, args);
  va_end(args);
  backend::consolePost(text);
}

t_jit_err jit_error_code(void* x, t_jit_err code) {
  std::string text;
  const void* record = nullptr;
  if (const MaxClass* cls = maxClassOf(x)) {
    text = cls->name + ": ";
    record = x;
  } else if (const JitClass* jc = jitClassOf(x); jc && jc->name) {
    // A Jitter object lends its class name to the text, but record stays null.
    text = std::string(jc->name->s_name) + ": ";
  }
  printError(text + codeText(code), record);
  // Handed back unchanged, so a caller can report and return an error in one statement.
  return code;
}

}  // extern "C"
