// The patch-script language: tokens, atoms and the parsed form of one line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "maxapi.h"

namespace flockhost::script {

struct Line {
  enum class Kind { empty, obj, connect, send, assist, free };
  Kind kind = Kind::empty;
  long copies = 1;               // a repeat line: how many times the line runs
  bool scheduler = false;        // a send delivered on the scheduler thread
  std::string name;              // obj, send, assist, free: the instance; connect: the source
  std::string other;             // obj: the class; connect: the destination
  long first = 0, second = 0;    // connect: outlet, inlet; assist: kind (1 inlet, 2 outlet), index
  t_symbol* selector = nullptr;  // send
  std::vector<t_atom> atoms;     // send: the message's atoms; obj: the creation arguments
};

// A token as an atom: an integer, a float, or else a symbol.
t_atom parseAtom(std::string_view token);
// One line of a script; false with *reason for a malformed line.
bool parseLine(std::string_view text, Line& line, std::string* reason);

}  // namespace flockhost::script
