// test.reply: a patch object for tests that answers every list it receives with one fixed
// message, given as its creation arguments (selector, then atoms), out of its only outlet.
// Patched back into a flock object it sends messages into that object while the object is
// still sending its own lists.
#include <cstring>

#include "maxapi.h"

namespace {

constexpr long kMaxAtoms = 8;

struct Reply {
  t_object header;
  void* outlet;
  t_symbol* selector;
  short argc;
  t_atom argv[kMaxAtoms];
};

t_class* gReplyClass = nullptr;

void* replyNew(t_symbol*, long argc, t_atom* argv) {
  auto* x = static_cast<Reply*>(newobject(gReplyClass));
  if (x == nullptr) return nullptr;
  x->outlet = outlet_new(x, nullptr);
  x->selector = gensym("bang");
  if (argc > 0 && argv[0].a_type == A_SYM) {
    x->selector = argv[0].a_w.w_sym;
    x->argc = static_cast<short>(argc - 1 < kMaxAtoms ? argc - 1 : kMaxAtoms);
    std::memcpy(x->argv, argv + 1, sizeof(t_atom) * static_cast<size_t>(x->argc));
  }
  return x;
}

void replyFree(Reply*) {}

void replyList(Reply* x, t_symbol*, long, t_atom*) {
  outlet_anything(x->outlet, x->selector, x->argc, x->argv);
}

}  // namespace

extern "C" PLUGIN_EXPORT int main() {
  setup(&gReplyClass, max_constructor<&replyNew>(), max_method<&replyFree>(), sizeof(Reply),
        nullptr, A_GIMME, 0);
  addmess(max_method<&replyList>(), "list", A_GIMME, 0);
  return 0;
}
