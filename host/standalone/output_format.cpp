// flockhost's output: one stream of lines, outlet lines and console lines in order (every one
// goes through printLine), and the forms of the numbers, atoms, messages and matrices in them.
#include <atomic>
#include <charconv>
#include <cmath>
#include <iostream>
#include <mutex>
#include <string>
#include <type_traits>

#include "matrix.hpp"
#include "standalone.hpp"

namespace flockhost::host {

namespace {

struct OutputStream {
  std::mutex mutex;
  std::ostream* out = nullptr;  // null: standard output
};

OutputStream& outputStream() {
  static auto* c = new OutputStream;
  return *c;
}

std::atomic<bool> gOutletLines{true};
std::atomic<uint64_t> gConsoleErrors{0};

// The shortest round-trip form; ".0" where it would read as an integer.
template <class T>
void appendShortest(std::string& out, T value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view text(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);
  out += text;
  if (text.find_first_of(".eni") == std::string_view::npos) out += ".0";
}

}  // namespace

void setConsoleStream(std::ostream* out) {
  OutputStream& c = outputStream();
  std::lock_guard lock(c.mutex);
  c.out = out;
}

void setOutletLines(bool on) {
  gOutletLines.store(on);
}

bool outletLinesOn() {
  return gOutletLines.load(std::memory_order_relaxed);
}

uint64_t consoleErrorCount() {
  return gConsoleErrors.load();
}

void printLine(std::string_view text) {
  // Counted by their text, since flockhost's own objects print their errors as whole lines.
  if (text.starts_with("error: ")) gConsoleErrors.fetch_add(1);
  OutputStream& c = outputStream();
  std::lock_guard lock(c.mutex);
  std::ostream& o = c.out ? *c.out : std::cout;
  o.write(text.data(), static_cast<std::streamsize>(text.size()));
  o.put('\n');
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

void appendMatrix(std::string& text, const Matrix* m) {
  const MatrixInfo& info = matrixInfoOf(m);
  text += "jit_matrix ";
  text += info.type->s_name;
  text += ' ';
  text += std::to_string(info.planecount);
  for (int i = 0; i < info.dimcount; ++i) {
    text += ' ';
    text += std::to_string(info.dim[i]);
  }
  const char* data = static_cast<const char*>(matrixData(m));
  if (!data || matrixBytes(m) == 0) return;
  const size_t elem = elementSize(info.type);
  forEachCell(info, data, [&](const char* cell, const int32_t* at) {
    text += "\n  ";
    for (int i = 0; i < info.dimcount; ++i) {
      if (i > 0) text += ',';
      text += std::to_string(at[i]);
    }
    text += ':';
    for (int p = 0; p < info.planecount; ++p) {
      text += ' ';
      readElement(info.type, cell + static_cast<size_t>(p) * elem, [&text](auto v) {
        if constexpr (std::is_integral_v<decltype(v)>) {
          text += std::to_string(v);
        } else {
          appendShortest(text, v);
        }
      });
    }
  });
}

}  // namespace flockhost::host
