// The flock engines: include this header for everything the list, matrix and render front
// ends call.
//
// A flock is a FlockRecord<D, V> (Flock<V>, PlanarFlock<V>): D is 3 or 2, V the variant policy
// (ListVariant, or MatrixVariant<Maths> with the host's maths). Every operation is a free
// function that takes the flock first. Where to look:
//
//   records.hpp       the records, constants and variant policies; BoidAllocator, the owner's
//                     allocator every array comes from; CRandom, the list plug-ins' generator
//   params.hpp        defaults, the boid-count rule, one setter per parameter with its rule,
//                     and the per-boid edits
//   seeding.hpp       creation, init, reset, resize and release of the boid array; arrays that
//                     cannot be had leave the flock as it was (the operation returns false)
//   neighborhood.hpp  the nearest-neighbour scan (the reference), the in-front test, the
//                     normalisations and the local rules
//   search_memory.hpp the memory every search shares, the block's size (arrayBytes) and the
//                     step's search state
//   neighbor_best.hpp one boid's best candidates, the offers of its candidates, its slots
//   neighbor_tree.hpp the k-d tree of clustered flocks
//   neighbor_grid.hpp the uniform grid of evenly spread flocks, in the same memory
//   neighbor_search.hpp which search a step takes, and what the three share; the internals
//                     of all three are in namespace flock::detail
//   ranges.hpp        RangeRunner: the host's workers, lent to a step as a run function
//   parallel_search.hpp the search built in parts on those workers
//   step.hpp          flockStep, and flockStepWith to choose the search and the vector width;
//                     each also on a RangeRunner, in parts
//
// Random sources are callables giving a raw draw (uint32_t): the list objects pass their
// plug-in's CRandom, the matrix objects the host's jit_rand. A step allocates nothing and
// starts no thread: given a RangeRunner it hands its parts to the host's threads, the same
// flock to the bit for any number of them, once flockSetWorkers has given the block their room.
// docs/engine.md tells the rules, the search and how they are tested.
#pragma once

#include "neighbor_search.hpp"
#include "neighborhood.hpp"
#include "params.hpp"
#include "seeding.hpp"
#include "step.hpp"
