// Interned symbols: one permanent record per text, shared by every thread.
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "jitapi.h"

namespace {

// Gives each text one shared symbol, so that other code can compare names by pointer. gensym looks
// the text up under the table's mutex and on a miss stores its own copy, which is never freed. The
// common symbols are made through the same path during static initialisation.
struct SymbolTable {
  std::mutex mutex;
  std::unordered_map<std::string_view, t_symbol*> byText;
};

// Never destroyed: symbols outlive every static destructor that might still name one.
SymbolTable& table() {
  static auto* t = new SymbolTable;
  return *t;
}

}  // namespace

extern "C" t_symbol* gensym(const char* text) {
  // Null is treated as the empty text.
  const std::string_view key = text ? text : "";
  SymbolTable& t = table();
  std::lock_guard lock(t.mutex);
  if (auto it = t.byText.find(key); it != t.byText.end()) return it->second;
  char* copy = new char[key.size() + 1];
  std::memcpy(copy, key.data(), key.size());
  copy[key.size()] = '\0';
  auto* sym = new t_symbol{copy};
  // The key must view the copy, not the caller's text, which may be gone after the call.
  t.byText.emplace(std::string_view(copy, key.size()), sym);
  return sym;
}

// The table is built on first use, so these initialisers and gensym calls from other files'
// initialisers work in any order.
t_symbol* _jit_sym_jit_mop = gensym("jit_mop");
t_symbol* _jit_sym_jit_matrix = gensym("jit_matrix");
t_symbol* _jit_sym_jit_attr_offset = gensym("jit_attr_offset");
t_symbol* _jit_sym_jit_attr_offset_array = gensym("jit_attr_offset_array");
t_symbol* _jit_sym_char = gensym("char");
t_symbol* _jit_sym_long = gensym("long");
t_symbol* _jit_sym_float32 = gensym("float32");
t_symbol* _jit_sym_float64 = gensym("float64");
t_symbol* _jit_sym_dimlink = gensym("dimlink");
t_symbol* _jit_sym_types = gensym("types");
t_symbol* _jit_sym_lock = gensym("lock");
t_symbol* _jit_sym_getinfo = gensym("getinfo");
t_symbol* _jit_sym_setinfo = gensym("setinfo");
t_symbol* _jit_sym_getdata = gensym("getdata");
t_symbol* _jit_sym_getindex = gensym("getindex");
t_symbol* _jit_sym_getsize = gensym("getsize");
t_symbol* _jit_sym_getinput = gensym("getinput");
t_symbol* _jit_sym_getoutput = gensym("getoutput");
t_symbol* _jit_sym_getinputlist = gensym("getinputlist");
t_symbol* _jit_sym_getoutputlist = gensym("getoutputlist");
t_symbol* _jit_sym_matrix_calc = gensym("matrix_calc");
