// flockhost's own objects, made with `obj` like plug-ins but built into the program: print,
// and, when the build has Cairo and giflib, record and plot.
#pragma once

namespace flockhost::tools {

// [main] Makes the built-in classes known to the host (they win over plug-ins of the same
// names). Once per process is enough; calling it again changes nothing.
void registerBuiltins();

// Whether this build has the drawing objects record and plot.
bool haveDrawing();

}  // namespace flockhost::tools
