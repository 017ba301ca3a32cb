// Instance records as every host makes them: newobject, the frame around a constructor, the
// table of live records and their release. What a host keeps of each record beside it is its
// own (backend.hpp: newInstance, releaseInstance).
#pragma once

#include <string>

#include "maxapi.h"

namespace flockhost::host {

struct MaxClass;

// ---- Construction: CONSTRUCT (a constructor's call, giving its record or null) inside a frame
// for CLS. Each record that newobject makes of CLS meanwhile is the frame's, and the host makes
// its part of it with CONTEXT. The frame's records that the constructor does not give back
// are released without a destructor, which never saw a finished object. Gives the record,
// or null; a record that is none of the frame's is refused ("CLASSNAME: constructor gave no
// new object"). Main thread only.
void openFrame(const t_class* cls, const void* context);
t_object* closeFrame(t_object* made, const std::string& className);
template <class Construct>
t_object* constructInFrame(const t_class* cls, const void* context, const std::string& className,
                           Construct&& construct) {
  openFrame(cls, context);
  return closeFrame(construct(), className);
}
// Whether X is a record that a constructor still running has made.
bool isConstructing(const t_object* x);

// ---- Live records
bool isLiveRecord(const void* x);
MaxClass* maxClassOf(const void* x);  // null unless x is a live record of a plug-in class
// Everything of a live record but its destructor: the host's part, the record itself.
void releaseRecord(t_object* x);

}  // namespace flockhost::host
