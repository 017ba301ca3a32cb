// print [NAME]: every message reaching its inlet becomes one console line, "NAME: " and the
// message as an outlet line would print it. NAME defaults to "print".
#include <memory>
#include <string>

#include "builtin_class.hpp"
#include "classes.hpp"

namespace flockhost::tools {

namespace {

struct Print {
  std::string label;

  static std::unique_ptr<Print> create(t_object*, long argc, const t_atom* argv) {
    if (argc > 1) {
      consoleError("print: expected \"print [NAME]\"");
      return nullptr;
    }
    auto p = std::make_unique<Print>();
    if (argc == 1) {
      host::appendAtom(p->label, argv[0]);
    } else {
      p->label = "print";
    }
    return p;
  }

  void receive(long, t_symbol* selector, long argc, const t_atom* argv) const {
    std::string line = label + ": ";
    host::appendMessage(line, selector, argc, argv);
    host::printLine(line);
  }

  static std::string assistText(long kind, long index) {
    return kind == 1 && index == 0 ? "anything: printed on the console" : "";
  }
};

}  // namespace

host::ObjectClass* newPrintClass() {
  return new BuiltinClass<Print>("print");
}

}  // namespace flockhost::tools
