// The flock engines: include this header for everything the list, matrix and render front
// ends call.
//
// A flock is a FlockRecord<D, V> (Flock<V>, PlanarFlock<V>): D is 3 or 2, V the variant policy
// (ListVariant, or MatrixVariant<Maths> with the host's maths). Every operation is a free
// function that takes the flock first. The model, in the order a reader meets it:
//
//   records.hpp   the records, constants and variant policies, the distance; BoidAllocator,
//                 the owner's allocator every array comes from; CRandom, the list plug-ins'
//                 generator
//   params.hpp    defaults, the boid-count rule, one setter per parameter with its rule, the
//                 parameter table, and the per-boid edits
//   seeding.hpp   creation, init, reset, resize and release of the boid array; arrays that
//                 cannot be had leave the flock as it was (the operation returns false)
//   rules.hpp     every rule of a boid's step, in the order the step applies them
//   scan.hpp      the scan, the definition of the neighbour slots every search must equal
//   step.hpp      flockStep, and flockStepWith to choose the search and the vector width:
//                 snapshot, search, rules, move; each also on a RangeRunner, in parts
//
// Below it, search/ holds the exact fast search (the tree, the grid, the choice between them,
// their memory, and their build in parts on the host's workers, which a RangeRunner of
// search/ranges.hpp lends) behind search/search.hpp, and simd/ the lanes every vector path is
// written in, with every test of an instruction set. The internals are in namespace
// flock::detail.
//
// Random sources are callables giving a raw draw (uint32_t): the list objects pass their
// plug-in's CRandom, the matrix objects the host's jit_rand. A step allocates nothing and
// starts no thread: given a RangeRunner it hands its parts to the host's threads, the same
// flock to the bit for any number of them, once flockSetWorkers has given the block their room.
// docs/engine.md tells the rules, the search and how they are tested.
#pragma once

#include "params.hpp"
#include "rules.hpp"
#include "scan.hpp"
#include "search/search.hpp"
#include "seeding.hpp"
#include "step.hpp"
