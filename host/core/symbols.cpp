// Interned symbols: one permanent record per text, shared by every thread.
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "jitapi.h"
#include "jit_symbols.hpp"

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

FLOCK_JIT_SYMBOLS(FLOCK_DEFINE_JIT_SYMBOL)
