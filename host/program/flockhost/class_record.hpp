// The class record behind the opaque t_class of maxapi.h, for every host: each kind of object
// class (a plug-in's, or one a host makes itself) derives from it.
#pragma once

struct t_class {
  virtual ~t_class() = default;
};
