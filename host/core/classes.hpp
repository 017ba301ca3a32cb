// Max classes as every host runs them: registration, the typed calls into handlers, the order
// in which a message finds its handler, construction, destruction and assist texts.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "flockhost/class_record.hpp"
#include "maxapi.h"

namespace flockhost::host {

struct ClassEx;

// A message handler of a Max class: how the host calls it.
struct Handler {
  enum class Kind { numeric, gimme, cant, usurp };
  Kind kind = Kind::numeric;
  method fn = nullptr;
  std::vector<short> types;  // the numeric argument types, at most four
};

// Reads a registration type list; false when the host cannot call such a handler.
bool readTypeList(int first, va_list rest, Handler& out);

// A plug-in's class, made by setup.
struct MaxClass final : t_class {
  MaxClass(std::string n, size_t size);
  ~MaxClass() override;

  std::string name;
  size_t recordSize;
  method ctor = nullptr;
  method dtor = nullptr;
  Handler ctorArgs;
  bool ctorArgsOk = true;
  std::vector<std::pair<t_symbol*, Handler>> messages;  // in registration order
  std::unique_ptr<ClassEx> ex;                          // the max_jit extension, if any
  void* peer = nullptr;                                 // the host's own record of this class
};

// Registers H as the class's handler of NAME, in place of one it had.
void addHandler(MaxClass& cls, t_symbol* name, Handler h);
const Handler* findHandler(const MaxClass& cls, t_symbol* selector);
// Calls a handler with the message's atoms under the typed-argument rules.
void callHandler(const MaxClass& cls, const Handler& h, t_object* x, t_symbol* selector, long argc,
                 const t_atom* argv);
void doesNotUnderstand(const MaxClass& cls, t_symbol* selector);

// The constructor under the typed-argument rules: the new record, or null.
t_object* constructObject(MaxClass& cls, long argc, const t_atom* argv);
// The destructor, then what is left of the max_jit extension.
void destructObject(MaxClass& cls, t_object* x);
// A message at an inlet: the handler of its selector, a number's other handler, the
// max_jit extension's messages, the class's "anything", else "doesn't understand".
void receiveMessage(MaxClass& cls, t_object* x, long inlet, t_symbol* selector, long argc,
                    const t_atom* argv);
// Calls the class's "assist" handler into TEXT; false when the class has none.
bool callAssist(MaxClass& cls, t_object* x, long kind, long index, std::string& text);

MaxClass* currentClass();  // the class most recently set up, or null
bool isMaxClass(const t_class* c);

// The loader's frame around a plug-in's main: setup names its class after the patch name.
void beginPluginLoad(const std::string& patchName);
MaxClass* endPluginLoad();  // the class main set up, or null

}  // namespace flockhost::host
