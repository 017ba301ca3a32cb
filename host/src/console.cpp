// The console and the output format: every line, whether an outlet's or the console's, goes
// through printLine, so that all of them come out in one stream, in order.
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "internal.hpp"

namespace flockhost::host {

namespace {

// Builds output text and writes it line by line to one stream. Errors, posts and outlet messages
// are first put together as strings, with floats in their shortest form, and printLine holds the
// console's mutex while it writes, so that lines from several threads do not mix. The stream is
// changed under the same mutex; the switch for outlet lines is a separate atomic.
struct Console {
  std::mutex mutex;
  std::ostream* out = nullptr;  // null: standard output
};

Console& console() {
  // Never deleted, so printing still works while static objects are destroyed at exit.
  static auto* c = new Console;
  return *c;
}

std::atomic<bool> gOutletLines{true};

// The shortest round-trip form; ".0" where it would read as an integer.
template <class T>
void appendShortest(std::string& out, T value) {
  // Handled apart because to_chars may add a sign or more to a NaN.
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view text(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);
  out += text;
  // 3.0 comes out of to_chars as "3" and gets ".0"; "1e+20" and "inf" hold a listed character and
  // stay as they are.
  if (text.find_first_of(".eni") == std::string_view::npos) out += ".0";
}

}  // namespace

void setConsoleStream(std::ostream* out) {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  c.out = out;
}

void setOutletLines(bool on) {
  gOutletLines.store(on);
}

bool outletLinesOn() {
  return gOutletLines.load(std::memory_order_relaxed);
}

void printLine(std::string_view text) {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  std::ostream& o = c.out ? *c.out : std::cout;
  o.write(text.data(), static_cast<std::streamsize>(text.size()));
  o.put('\n');
}

void printError(std::string_view text) {
  std::string line = "error: ";
  line += text;
  printLine(line);
}

std::string vformat(const char* fmt, va_list args) {
  if (!fmt) return {};
  va_list again;
  va_copy(again, args);
  // The first pass only measures. It uses up a copy of the argument list, because the second pass
  // needs the list from its start.
  const int n = std::vsnprintf(nullptr, 0, fmt, again);
  va_end(again);
  if (n <= 0) return {};
  // One byte more than the text, for vsnprintf's terminator, which the resize cuts off again.
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

void appendDouble(std::string& out, double value) {
  appendShortest(out, value);
}
void appendFloat32(std::string& out, float value) {
  appendShortest(out, value);
}

void appendAtom(std::string& out, const t_atom& atom) {
  switch (atom.a_type) {
    case A_LONG:
      out += std::to_string(atom.a_w.w_long);
      break;
    case A_FLOAT:
      appendDouble(out, atom.a_w.w_float);
      break;
    case A_SYM:
      out += atom.a_w.w_sym ? atom.a_w.w_sym->s_name : "";
      break;
    default:
      out += "?";
      break;
  }
}

void appendMessage(std::string& line, t_symbol* selector, long argc, const t_atom* argv) {
  if (selector == _jit_sym_jit_matrix && argc >= 1 && argv[0].a_type == A_SYM) {
    // If no live matrix has that name, the message is printed like any other, name and all.
    if (const Matrix* m = findMatrix(argv[0].a_w.w_sym)) {
      appendMatrix(line, m);
      return;
    }
  }
  line += selector ? selector->s_name : "";
  for (long i = 0; i < argc; ++i) {
    line += ' ';
    appendAtom(line, argv[i]);
  }
}

}  // namespace flockhost::host

using namespace flockhost::host;

namespace {

// The four characters of a code, or its number when they are not all printable.
std::string codeText(t_jit_err code) {
  const auto u = static_cast<uint32_t>(code);
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((u >> shift) & 0xFF);
    // One unprintable byte makes the whole code a number: 0x41424344 gives "ABCD", 0 gives "0".
    if (c < 0x20 || c > 0x7E) return std::to_string(code);
    text += c;
  }
  return text;
}

}  // namespace

extern "C" {

void object_error(t_object* /*x*/, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = vformat(fmt, args);
  va_end(args);
  printError(text);
}

void post(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string line = "post: " + vformat(fmt, args);
  va_end(args);
  printLine(line);
}

t_jit_err jit_error_code(void* x, t_jit_err code) {
  std::string text;
  // x is only looked up by address here, so it need not be a Max object. A Jitter class is tried
  // next, and with neither the code is printed without a name.
  if (const MaxClass* cls = maxClassOf(static_cast<t_object*>(x))) {
    text = cls->name() + ": ";
  } else if (const JitClass* jc = jitClassOf(x); jc && jc->name) {
    text = std::string(jc->name->s_name) + ": ";
  }
  printError(text + codeText(code));
  return code;
}

}  // extern "C"
