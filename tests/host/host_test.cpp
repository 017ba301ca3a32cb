// Unit tests of the host services where a script cannot reach: matrix validation, attribute
// bounds, memory, symbols and the generator under threads, defer, the loader's failures.
#include "flockhost/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "flockhost/runner.hpp"
#include "flockhost/testing.hpp"
#include "host_generator.hpp"
#include "jitapi.h"

namespace {

namespace ht = flockhost::testing;
namespace host = flockhost::host;

// A run whose console the test reads.
struct HostRun {
  // Must be declared before session, which is given a reference to it: members are destroyed in
  // reverse order, so the stream is still there while the session ends and frees its objects.
  std::ostringstream out;
  flockhost::Session session{{FLOCK_PLUGIN_DIR, 1}, out};
  // Runs one script line and fails the test on a script error. A console error is not one: it goes
  // to out and the line still counts as run. ASSERT_TRUE returns from this function, not from the
  // calling test, so the test goes on after a failure.
  void line(std::string_view text) {
    std::string reason;
    ASSERT_TRUE(session.line(text, &reason)) << reason;
  }
};

// ---- Number forms ----------------------------------------------------------------------

// Each value prints as its text.
template <class T, size_t N>
void expectForms(const std::pair<T, const char*> (&cases)[N], void (*append)(std::string&, T)) {
  // The append functions add to a string instead of replacing it, so each value gets a fresh one.
  for (const auto& [value, text] : cases) {
    std::string s;
    append(s, value);
    EXPECT_EQ(s, text) << text;
  }
}

// The expected text is the shortest one that reads back as the same double, with ".0" added where
// it would look like a whole number. An exponent already marks it as a float, so 1e21 gives
// "1e+21". The sign of a zero is kept, that of a NaN is dropped.
TEST(NumberForms, DoublesShortestWithPointZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},
      {0.1, "0.1"},
      {1e-06, "1e-06"},
      {inf, "inf"},
      {-inf, "-inf"},
      {nan, "nan"},
      {-nan, "nan"},
      {std::copysign(nan, -1.0), "nan"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e21, "1e+21"},
      {123456.0, "123456.0"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  expectForms(cases, &host::appendDouble);
}

// The digits have to be the shortest for a float. Widened to double first, 0.1f would print as
// 0.10000000149011612, and a third would show more digits than the eight a float needs.
TEST(NumberForms, Float32ShortestOfTheFloat) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},
      {16777216.0f, "16777216.0"},
      {1e-45f, "1e-45"},
      {std::copysign(nan, -1.0f), "nan"},
      {3.4028235e38f, "3.4028235e+38"},
      {-0.0f, "-0.0"},
      {0.3f, "0.3"},
      {1.0f / 3.0f, "0.33333334"},
  };
  expectForms(cases, &host::appendFloat32);
}

// ---- Atoms and symbols -------------------------------------------------------------------

TEST(Atoms, NumbersConvertAndEverythingElseIsZero) {
  t_atom a;
  // Conversion cuts toward zero, so -2.9 gives -2 and not -3. Values beyond the range stop at its
  // ends and a NaN gives 0; a bare C++ cast would be undefined for these.
  const struct {
    double in;
    t_atom_long out;
  } truncations[] = {{2.9, 2},
                     {-2.9, -2},
                     {1e300, std::numeric_limits<t_atom_long>::max()},
                     {-1e300, std::numeric_limits<t_atom_long>::min()},
                     {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& t : truncations) {
    atom_setfloat(&a, t.in);
    EXPECT_EQ(jit_atom_getlong(&a), t.out) << t.in;
  }
  atom_setlong(&a, -7);
  EXPECT_EQ(jit_atom_getfloat(&a), -7.0);
  // A symbol has no numeric value, so both getters give 0, and so does a null atom below. Callers
  // cannot tell these cases from a stored 0.
  atom_setsym(&a, gensym("x"));
  EXPECT_EQ(jit_atom_getlong(&a), 0);
  EXPECT_EQ(jit_atom_getfloat(&a), 0.0);
  EXPECT_EQ(jit_atom_getlong(nullptr), 0);
}

TEST(Symbols, EqualTextsGiveOneSymbolOnEveryThread) {
  // Symbols are compared by address throughout, so a name interned by a caller has to give the
  // very pointer that the ready-made _jit_sym_ variables hold. A null name counts as the empty
  // one.
  EXPECT_EQ(gensym("float32"), _jit_sym_float32);
  EXPECT_EQ(gensym(nullptr), gensym(""));
  EXPECT_NE(gensym("a"), gensym("b"));
  constexpr int kThreads = 8, kNames = 200;
  // The outer vector gets its full size before the threads start, and a thread appends to its own
  // inner vector alone, so the test itself needs no lock.
  std::vector<std::vector<t_symbol*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < kNames; ++i) {
        // The offset makes the threads meet the same 200 names in different orders: thread 0
        // starts at name 0, thread 1 at 37, and thread 5 at 185, wrapping to 0 after 15 names.
        // They thus compete to create a symbol first.
        seen[t].push_back(gensym(("threaded " + std::to_string((i + t * 37) % kNames)).c_str()));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kNames; ++i) {
      const int name = (i + t * 37) % kNames;
      // Asked again after the join, the name has to give the pointer that the thread got, which
      // makes the pointers of the eight threads equal as well.
      EXPECT_EQ(seen[t][i], gensym(("threaded " + std::to_string(name)).c_str()));
      EXPECT_STREQ(seen[t][i]->s_name, ("threaded " + std::to_string(name)).c_str());
    }
  }
}

// The xorshift from the seed, drawn by two threads at once: together they get exactly the
// sequence one thread would, each value once.
TEST(HostRandom, TwoThreadsShareOneSequence) {
  std::ostringstream out;
  // HostRun starts its session with seed 1, so a session is made directly here, with the same 7 as
  // the reference generator below.
  flockhost::Session session({FLOCK_PLUGIN_DIR, 7}, out);
  constexpr int kDraws = 20000;
  std::vector<uint32_t> a, b;
  std::thread ta([&] {
    for (int i = 0; i < kDraws; ++i) a.push_back(jit_rand());
  });
  std::thread tb([&] {
    for (int i = 0; i < kDraws; ++i) b.push_back(jit_rand());
  });
  ta.join();
  tb.join();
  // Which thread gets which value depends on timing, so the draws are compared as a set. A
  // xorshift does not repeat within 40000 draws, so a value handed out twice would leave the set
  // one short and make the comparison fail.
  std::set<uint32_t> drawn(a.begin(), a.end());
  drawn.insert(b.begin(), b.end());
  std::set<uint32_t> expected;
  flocktest::XorShiftSource generator(7);
  for (int i = 0; i < 2 * kDraws; ++i) expected.insert(generator());
  EXPECT_EQ(drawn, expected);
}

// ---- Matrices ----------------------------------------------------------------------------

MatrixInfo infoOf(void* m) {
  // jit_object_method returns a pointer whatever the method gives; jit_err_of turns it back into
  // the error code.
  MatrixInfo info{};
  EXPECT_EQ(jit_err_of(jit_object_method(m, _jit_sym_getinfo, &info)), kJitErrNone);
  return info;
}

TEST(Matrix, InfoIsValidatedAndStridesArePacked) {
  // One cell is 3 planes of 4 bytes, so the first stride is 12, and a row of 4 cells makes the
  // second stride 48.
  void* m = ht::newMatrix(ht::matrixInfo(_jit_sym_float32, 3, {4, 5}));
  ASSERT_NE(m, nullptr);
  MatrixInfo info = infoOf(m);
  EXPECT_EQ(info.dimcount, 2);
  EXPECT_EQ(info.dimstride[0], 12);
  EXPECT_EQ(info.dimstride[1], 48);
  EXPECT_EQ(info.dim[2], 1);  // unused sizes read 1

  // Values out of range are brought into it, not refused: dimcount and planecount to 1 to 32, a
  // negative size to 0. The last column says whether data exists afterwards; with a size of 0
  // there is none.
  struct Case {
    int32_t dimcount, planes, dim0;
    int32_t wantDimcount, wantPlanes, wantDim0;
    bool data;
  } cases[] = {
      {0, 1, 3, 1, 1, 3, true},   {40, 1, 3, 32, 1, 3, true}, {1, 0, 3, 1, 1, 3, true},
      {1, 99, 3, 1, 32, 3, true}, {1, 1, -5, 1, 1, 0, false}, {1, 1, 0, 1, 1, 0, false},
  };
  for (const Case& c : cases) {
    MatrixInfo want{};
    want.type = _jit_sym_char;
    want.dimcount = c.dimcount;
    // The row asking for 40 dimensions is cut to 32, so 32 sizes are read. Left at the zero of the
    // initialiser, they would make the matrix empty and the data check fail.
    std::fill(want.dim, want.dim + JIT_MATRIX_MAX_DIMCOUNT, 1);
    want.dim[0] = c.dim0;
    want.planecount = c.planes;
    ASSERT_EQ(jit_err_of(jit_object_method(m, _jit_sym_setinfo, &want)), kJitErrNone);
    info = infoOf(m);
    EXPECT_EQ(info.dimcount, c.wantDimcount);
    EXPECT_EQ(info.planecount, c.wantPlanes);
    EXPECT_EQ(info.dim[0], c.wantDim0);
    EXPECT_EQ(jit_object_method(m, _jit_sym_getdata) != nullptr, c.data);
  }
  jit_object_free(m);
}

TEST(Matrix, UnknownTypesAndOversizedShapesAreRefusedAndChangeNothing) {
  EXPECT_EQ(ht::newMatrix(ht::matrixInfo(gensym("int8"), 1, {2})), nullptr);
  void* m = ht::newMatrix(ht::matrixInfo(_jit_sym_long, 2, {3}));
  // Kept to prove later that a refused setinfo neither released nor replaced the block.
  void* data = jit_object_method(m, _jit_sym_getdata);
  const MatrixInfo bad[] = {
      ht::matrixInfo(gensym("int8"), 1, {2}),
      ht::matrixInfo(nullptr, 1, {2}),
      // 2^31-1 cells of 32 float64 planes: the second stride leaves 32 bits.
      ht::matrixInfo(_jit_sym_float64, 32, {std::numeric_limits<int32_t>::max(), 2}),
      // Strides fit, but the block is beyond any host's means.
      ht::matrixInfo(_jit_sym_float64, 32, {65536, 65536, 2}),
  };
  for (const MatrixInfo& info : bad) {
    // A refusal must come before the first change. If the type, plane count or size were stored
    // ahead of a failed check or allocation, the info would no longer describe the data that is
    // still in place.
    EXPECT_NE(jit_err_of(jit_object_method(m, _jit_sym_setinfo, &info)), kJitErrNone);
    const MatrixInfo now = infoOf(m);
    EXPECT_EQ(now.type, _jit_sym_long);
    EXPECT_EQ(now.planecount, 2);
    EXPECT_EQ(now.dim[0], 3);
    EXPECT_EQ(jit_object_method(m, _jit_sym_getdata), data);
  }
  jit_object_free(m);
}

TEST(Matrix, SameShapeKeepsTheDataAndANewShapeStartsAtZero) {
  // The same info is used twice: unchanged it must leave the cells alone, and with a new size it
  // gives a block of zeros. The old cells are not carried over, so the 7.5 at index 2 is gone
  // after growing from 4 to 5.
  MatrixInfo info = ht::matrixInfo(_jit_sym_float32, 1, {4});
  void* m = ht::newMatrix(info);
  auto* data = static_cast<float*>(jit_object_method(m, _jit_sym_getdata));
  data[2] = 7.5f;
  jit_object_method(m, _jit_sym_setinfo, &info);
  // The data pointer is fetched again after setinfo, since a change of shape may replace the block
  // and leave the earlier pointer dangling.
  EXPECT_EQ(static_cast<float*>(jit_object_method(m, _jit_sym_getdata))[2], 7.5f);
  info.dim[0] = 5;
  jit_object_method(m, _jit_sym_setinfo, &info);
  EXPECT_EQ(ht::describeMatrix(m),
            "jit_matrix float32 1 5\n  0: 0.0\n  1: 0.0\n  2: 0.0\n  3: 0.0\n  4: 0.0\n");
  jit_object_free(m);
}

// Rows padded as a real host may pad them: a stride given above the packed one is kept, one
// below it is raised, the data spans the padding, and the layout lasts while the shape does.
TEST(Matrix, PaddedStridesLastWhileTheShapeDoes) {
  MatrixInfo info = ht::matrixInfo(_jit_sym_float32, 3, {4, 5});
  // The packed strides of this shape are 12 and 48. The 8 is below 12 and gets raised, while the
  // 64 is above 48 and stays, which leaves 16 bytes of padding after a row.
  info.dimstride[0] = 8;
  info.dimstride[1] = 64;
  void* m = ht::newPaddedMatrix(info);
  ASSERT_NE(m, nullptr);
  MatrixInfo got = infoOf(m);
  EXPECT_EQ(got.dimstride[0], 12);
  EXPECT_EQ(got.dimstride[1], 64);
  // Five rows of 64 bytes make 320, so this writes the very last padding byte. A block sized from
  // the packed rows, 240 bytes, would be overrun here.
  static_cast<char*>(jit_object_method(m, _jit_sym_getdata))[64 * 5 - 1] = 1;
  jit_object_method(m, _jit_sym_setinfo, &got);
  EXPECT_EQ(infoOf(m).dimstride[1], 64);
  // A sixth row is a new shape. The info handed in still says 64, yet setinfo goes back to the
  // packed 48: padding is asked for through newPaddedMatrix and not through setinfo.
  got.dim[1] = 6;
  jit_object_method(m, _jit_sym_setinfo, &got);
  EXPECT_EQ(infoOf(m).dimstride[1], 48);
  jit_object_free(m);
}

TEST(Matrix, LockGivesThePreviousStateAndDataCanBeWithheld) {
  void* m = ht::newMatrix(ht::matrixInfo(_jit_sym_char, 1, {2}));
  // The lock method answers with the state before the call, as a number inside the returned
  // pointer. A caller can pass that number back later to restore the state it found.
  EXPECT_EQ(reinterpret_cast<intptr_t>(jit_object_method(m, _jit_sym_lock, 1)), 0);
  EXPECT_EQ(ht::lockState(m), 1);
  EXPECT_EQ(reinterpret_cast<intptr_t>(jit_object_method(m, _jit_sym_lock, 0)), 1);
  EXPECT_EQ(ht::lockState(m), 0);
  // Withholding hides the data without touching the shape, so the description keeps its heading
  // and loses its cells. Code that uses a matrix has to check getdata for null even when the info
  // shows cells.
  ht::setMatrixWithoutData(m, true);
  EXPECT_EQ(jit_object_method(m, _jit_sym_getdata), nullptr);
  EXPECT_EQ(ht::describeMatrix(m), "jit_matrix char 1 2\n");
  ht::setMatrixWithoutData(m, false);
  EXPECT_NE(jit_object_method(m, _jit_sym_getdata), nullptr);
  jit_object_free(m);
  // Here the data is missing from the start, which reaches the same null check without a matrix
  // that ever had any.
  void* none = ht::newMatrixWithoutData(ht::matrixInfo(_jit_sym_float32, 3, {12, 1}));
  EXPECT_EQ(jit_object_method(none, _jit_sym_getdata), nullptr);
  jit_object_free(none);
}

TEST(Matrix, ListsHoldWhatTheyAreGivenAndOwnNothing) {
  void* m = ht::newMatrix(ht::matrixInfo(_jit_sym_char, 1, {1}));
  // A null entry is kept and counted, so the size is 2. A null from getindex can therefore mean an
  // empty place as well as an index out of range, and the size is what tells them apart.
  void* list = ht::newList({m, nullptr});
  EXPECT_EQ(reinterpret_cast<intptr_t>(jit_object_method(list, _jit_sym_getsize)), 2);
  EXPECT_EQ(jit_object_method(list, _jit_sym_getindex, 0), m);
  EXPECT_EQ(jit_object_method(list, _jit_sym_getindex, 1), nullptr);
  EXPECT_EQ(jit_object_method(list, _jit_sym_getindex, 2), nullptr);
  EXPECT_EQ(jit_object_method(list, _jit_sym_getindex, -1), nullptr);
  // The list is released first and the matrix is used afterwards: freeing a list must leave its
  // members alone, so the matrix still needs its own free.
  EXPECT_EQ(jit_object_free(list), kJitErrNone);
  EXPECT_NE(jit_object_method(m, _jit_sym_getdata), nullptr);  // still alive
  jit_object_free(m);
}

TEST(Mop, InputsAndOutputsCountFromOne) {
  // One input and two outputs. Index 0 is out of range, as is one past the count, and both give
  // null.
  void* mop = jit_object_new(_jit_sym_jit_mop, 1, 2);
  EXPECT_EQ(jit_object_method(mop, _jit_sym_getinput, 0), nullptr);
  void* in = jit_object_method(mop, _jit_sym_getinput, 1);
  EXPECT_NE(in, nullptr);
  EXPECT_EQ(jit_object_method(mop, _jit_sym_getinput, 2), nullptr);
  void* out2 = jit_object_method(mop, _jit_sym_getoutput, 2);
  EXPECT_NE(out2, nullptr);
  EXPECT_EQ(jit_object_method(mop, _jit_sym_getoutput, 3), nullptr);
  EXPECT_EQ(jit_attr_getlong(out2, _jit_sym_dimlink), 1);
  jit_attr_setlong(out2, _jit_sym_dimlink, 0);
  EXPECT_EQ(jit_attr_getlong(out2, _jit_sym_dimlink), 0);
  // The outputs belong to the mop, so freeing one by itself is refused with an error code. They go
  // when the mop is freed below.
  EXPECT_EQ(jit_object_free(out2), kJitErrInvalidPtr);  // the adornment's
  void* outputs = jit_object_method(mop, _jit_sym_getoutputlist);
  // The list counts from 0, unlike getoutput, and has a place for each of the two outputs even
  // while no matrix is set.
  EXPECT_EQ(reinterpret_cast<intptr_t>(jit_object_method(outputs, _jit_sym_getsize)), 2);
  EXPECT_EQ(jit_object_method(outputs, _jit_sym_getindex, 0), nullptr);  // no matrices yet
  EXPECT_EQ(jit_object_free(mop), kJitErrNone);
}

TEST(JitObjects, AnythingButALiveJitterObjectIsRefused) {
  EXPECT_EQ(jit_object_free(nullptr), kJitErrInvalidPtr);
  // The address of a local variable stands for a pointer that the host did not hand out. The
  // method call answers with null and the free with an error code.
  int notAnObject = 0;
  EXPECT_EQ(jit_object_method(&notAnObject, _jit_sym_getdata), nullptr);
  EXPECT_EQ(jit_object_free(&notAnObject), kJitErrInvalidPtr);
  EXPECT_EQ(jit_object_new(gensym("no_such_class")), nullptr);
  EXPECT_EQ(jit_object_alloc(&notAnObject), nullptr);
  EXPECT_EQ(jit_class_findbyname(gensym("no_such_class")), nullptr);
}

// ---- Attributes of a class made here ----------------------------------------------------

struct Small {
  // The object header has to come first, because a pointer to the record is also used as a pointer
  // to the object. Attribute offsets are allowed only behind it and within sizeof(Small).
  t_jit_object ob;
  double value;
  int32_t count;
};

// Declared ahead because the two need each other: the class is made with the address of the
// constructor, and the constructor allocates from the class.
void* newSmall();
// Runs during static initialisation, before a session exists. The constructor's address is merely
// stored here, so it is not called before gSmall has its value.
void* gSmall =
    jit_class_new("host_test_small", max_constructor<&newSmall>(), nullptr, sizeof(Small), 0);
void* newSmall() {
  return jit_object_alloc(gSmall);
}

TEST(Attributes, PlainAccessMustStayInsideTheFields) {
  HostRun run;
  // Makes a float64 attribute at the given byte offset and adds it to the class. The result is
  // that of the adding, where the bounds are checked.
  auto add = [](const char* name, long offset) {
    return jit_class_addattr(gSmall,
                             jit_object_new(_jit_sym_jit_attr_offset, name, _jit_sym_float64,
                                            JIT_ATTR_FLAGS_DEFAULT, nullptr, nullptr, offset));
  };
  EXPECT_EQ(add("value", offsetof(Small, value)), kJitErrNone);
  // Four bytes before the end there is no room for the 8 bytes of a float64, and offset 0 below
  // would let a script overwrite the object header.
  EXPECT_NE(add("past", sizeof(Small) - 4), kJitErrNone);
  EXPECT_NE(add("header", 0), kJitErrNone);
  // An array attribute has two offsets to check, one for its count and one for its elements. The
  // count fits, but three float64 from value take 24 bytes, more than value and count have between
  // them and the end of the record.
  EXPECT_NE(jit_class_addattr(
                gSmall, jit_object_new(_jit_sym_jit_attr_offset_array, "arr", _jit_sym_float64, 3,
                                       JIT_ATTR_FLAGS_DEFAULT, nullptr, nullptr,
                                       offsetof(Small, count), offsetof(Small, value))),
            kJitErrNone);
  // An unknown type fails one step earlier than the bounds do: the attribute object itself is not
  // made, so there is nothing to add to the class.
  EXPECT_EQ(jit_object_new(_jit_sym_jit_attr_offset, "bad", gensym("int8"), JIT_ATTR_FLAGS_DEFAULT,
                           nullptr, nullptr, 8L),
            nullptr);
  EXPECT_EQ(run.out.str(),
            "error: jit_class_addattr: attribute \"past\" lies outside the fields of "
            "host_test_small\n"
            "error: jit_class_addattr: attribute \"header\" lies outside the fields of "
            "host_test_small\n"
            "error: jit_class_addattr: attribute \"arr\" lies outside the fields of "
            "host_test_small\n"
            "error: jit_attr_offset: bad attribute \"bad\"\n");
  void* x = jit_object_alloc(gSmall);
  EXPECT_EQ(jit_attr_setfloat(x, gensym("value"), 2.5), kJitErrNone);
  EXPECT_EQ(jit_attr_getfloat(x, gensym("value")), 2.5);
  EXPECT_EQ(jit_attr_getlong(x, gensym("value")), 2);
  // A refused attribute is not part of the class, so setting it on an instance fails and no memory
  // outside the fields is written.
  EXPECT_NE(jit_attr_setfloat(x, gensym("past"), 1.0), kJitErrNone);
  t_atom got[4];
  // The count goes both ways: in, the room in the array; out, the number of atoms written. With
  // room for 4 it comes back as 1, and with 0 nothing is written and the call still succeeds.
  long n = 4;
  EXPECT_EQ(jit_object_attr_get(x, gensym("value"), &n, got), kJitErrNone);
  EXPECT_EQ(n, 1);
  n = 0;
  EXPECT_EQ(jit_object_attr_get(x, gensym("value"), &n, got), kJitErrNone);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(jit_object_free(x), kJitErrNone);
}

// ---- Memory ------------------------------------------------------------------------------

TEST(Memory, ReleasesAreCheckedAndTheLimitRefuses) {
  HostRun run;
  void* p = jit_getbytes(40);
  ASSERT_NE(p, nullptr);
  // Three faulty or empty releases give two messages: a size other than the one asked for, an
  // address not from jit_getbytes, and a null, which passes without a word.
  jit_freebytes(p, 32);
  int local = 0;
  jit_freebytes(&local, 4);
  jit_freebytes(nullptr, 4);
  EXPECT_EQ(run.out.str(),
            "error: jit_freebytes: block of 40 bytes released as 32 bytes\n"
            "error: jit_freebytes: not a block of jit_getbytes\n");
  // Blocks of exactly 1000 bytes are still granted and 1001 refused, by jit_getbytes and the
  // sysmem functions alike. The old limit is kept because the setting outlives this test and would
  // make later ones fail.
  const size_t before = ht::setBlockLimit(1000);
  EXPECT_EQ(jit_getbytes(1001), nullptr);
  EXPECT_EQ(sysmem_newptr(1001), nullptr);
  // Resizing a null pointer allocates a new block.
  char* q = sysmem_resizeptr(nullptr, 1000);
  ASSERT_NE(q, nullptr);
  // The result must not be assigned to q: a failed resize returns null and leaves the old block to
  // its owner, who still has to free it. Writing byte 999 then touches the last byte of that
  // block.
  EXPECT_EQ(sysmem_resizeptr(q, 1001), nullptr);  // q stays valid
  q[999] = 1;
  sysmem_freeptr(q);
  ht::setBlockLimit(before);
  EXPECT_EQ(ht::setBlockLimit(0), before);
}

// The host's own limit: a block that would take most of a machine's memory is refused before
// any is taken, so that a patch asking for it gets an allocation failure, not an exhausted
// machine.
TEST(Memory, BlocksAboveFourGibibytesAreRefused) {
  HostRun run;
  // 2^32 + 1 is the first size above the limit. The size_t makes the shift a 64-bit one; with a
  // plain int, shifting by 32 would be undefined.
  constexpr size_t kAbove = (size_t{1} << 32) + 1;
  EXPECT_EQ(sysmem_newptr(kAbove), nullptr);
  EXPECT_EQ(jit_getbytes(kAbove), nullptr);
  char* p = sysmem_newptr(16);
  EXPECT_EQ(sysmem_resizeptr(p, kAbove), nullptr);
  sysmem_freeptr(p);
  // Refusing a block prints nothing: the null is the whole report, and telling the user is left to
  // the caller.
  EXPECT_EQ(run.out.str(), "");
}

// The wrapper's failure path: the Jitter object cannot be made, the half-built wrapper is
// freed before its adornment existed, and no instance is left.
TEST(Wrapper, AJitterObjectThatCannotBeMadeLeavesNoInstance) {
  HostRun run;
  run.line("obj j jit.probe");  // loads the plug-in at the normal limit
  run.line("free j");
  // Room for a record of a t_object and one pointer, so the wrapper can be made while the Jitter
  // object inside it is refused.
  const size_t before = ht::setBlockLimit(sizeof(t_object) + sizeof(void*));
  run.line("obj k jit.probe");
  // Put back before the checks, so that neither they nor later tests run under the small limit.
  ht::setBlockLimit(before);
  EXPECT_EQ(run.session.object("k"), nullptr);
  // The single "free" line is that of j. The wrapper that failed adds just its error, with no
  // second free line.
  EXPECT_EQ(run.out.str(), "post: jit.probe: free\nerror: jit.probe: could not allocate object\n");
}

// ---- Construction ------------------------------------------------------------------------

// A host-made class whose constructor does what a case says with the records it makes.
class Maker final : public host::ObjectClass {
 public:
  explicit Maker(const char* name) : ObjectClass(name) {}
  // The steps of a constructor come from the case at hand: make is a plain function pointer, so
  // the lambdas in the table must not capture and get the class object as self.
  t_object* construct(long, const t_atom*) override { return make(*this); }
  void destruct(t_object*) override { ++destructed; }
  void receive(t_object*, long, t_symbol*, long, const t_atom*) override {}

  t_object* (*make)(Maker& self) = nullptr;
  t_object* made[2] = {};  // records of this class the constructor made
  // The record a case hands over for the host to judge. A case that returns null or a dead record
  // leaves this null, so the test does not use that record afterwards.
  t_object* given = nullptr;
  int destructed = 0;
};

Maker gMaker("maker");
Maker gOther("maker.other");

t_object* newRecord(Maker& cls) {
  // The record is tied to the class passed in, which lets a constructor of gMaker produce one
  // belonging to gOther.
  return static_cast<t_object*>(newobject(&cls));
}

struct ConstructionCase {
  const char* name;
  t_object* (*make)(Maker& self);
  bool instance;        // an instance comes of it, holding the record given
  const char* console;  // what the run prints
  int destructors;      // destructor calls while constructing
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the bytes of the
// struct.
void PrintTo(const ConstructionCase& c, std::ostream* os) {
  *os << c.name;
}

class Construction : public ::testing::TestWithParam<ConstructionCase> {};

// The frame around a constructor: the records of its class made meanwhile are its own, those
// not given back are released without a destructor, and a record that is none of them is
// refused and left as it is.
TEST_P(Construction, KeepsWhatTheConstructorGaveAndReleasesTheRest) {
  const ConstructionCase& c = GetParam();
  HostRun run;
  host::registerClass(&gMaker);
  host::registerClass(&gOther);
  // The class objects are static and shared by the cases, so what the previous case left in them
  // is cleared before the constructor runs.
  gMaker.make = c.make;
  std::fill(std::begin(gMaker.made), std::end(gMaker.made), nullptr);
  gMaker.given = nullptr;
  gMaker.destructed = 0;
  host::Instance* inst = host::createInstance(&gMaker, "m", 0, nullptr);
  EXPECT_EQ(inst != nullptr, c.instance);
  EXPECT_EQ(run.out.str(), c.console);
  // Read before the cleanup at the end. Zero for the two cases with a record left over shows that
  // these are released without the destructor; the 1 comes from a constructor that freed its own
  // record.
  EXPECT_EQ(gMaker.destructed, c.destructors);
  for (t_object* x : gMaker.made) {
    if (x && x != gMaker.given) {
      // instanceOf is asked about records that are already released, and null is the answer that
      // shows the host has forgotten them.
      EXPECT_EQ(host::instanceOf(x), nullptr) << "a record left over";
    }
  }
  if (inst) {
    EXPECT_EQ(host::recordOf(inst), gMaker.given);
  } else if (gMaker.given) {
    // No instance, yet a record was given: the one of the other class. It was refused but not
    // released, so it must still be known to the host, and freeing it falls to the test.
    ASSERT_NE(host::instanceOf(gMaker.given), nullptr);
    freeobject(gMaker.given);
  }
}

const ConstructionCase kConstructionCases[] = {
    {"TheSecondOfTwoRecords",
     [](Maker& self) {
       self.made[0] = newRecord(self);
       // Both records are alive when the constructor returns. The second becomes the instance, so
       // neither the first nor the latest record made can be taken for granted without looking at
       // the returned pointer.
       self.made[1] = newRecord(self);
       return self.given = self.made[1];
     },
     true, "", 0},
    {"NullAfterMakingOne",
     [](Maker& self) -> t_object* {
       // Returning null gives up the instance without an error message, and the record made before
       // that is still cleaned up.
       self.made[0] = newRecord(self);
       return nullptr;
     },
     false, "", 0},
    {"ARecordOfAnotherClass", [](Maker& self) { return self.given = newRecord(gOther); }, false,
     "error: maker: constructor gave no new object\n", 0},
    {"ARecordItFreedItself",
     [](Maker& self) {
       self.made[0] = newRecord(self);
       // The destructor runs here, inside the constructor, and the pointer returned next is stale.
       // The host has to notice that the record is no longer one of those it is tracking, and
       // report it.
       freeobject(self.made[0]);
       return self.made[0];
     },
     false, "error: maker: constructor gave no new object\n", 1},
};

INSTANTIATE_TEST_SUITE_P(Host, Construction, ::testing::ValuesIn(kConstructionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Threads -----------------------------------------------------------------------------

std::vector<std::string> gDeferred;

void recordDeferred(void* x, t_symbol* s, short argc, t_atom* argv) {
  // Builds one line per call: the symbol, an x if there was an object, the thread and then the
  // atoms, as in "now main 1 one".
  std::string text =
      std::string(s->s_name) + (x ? " x" : "") + (systhread_ismainthread() ? " main" : " other");
  for (short i = 0; i < argc; ++i) {
    text += ' ';
    host::appendAtom(text, argv[i]);
  }
  gDeferred.push_back(text);
}

TEST(Defer, AtOnceOnTheMainThreadQueuedWithCopiesFromAnother) {
  HostRun run;
  gDeferred.clear();
  t_atom a[2];
  atom_setlong(&a[0], 1);
  atom_setsym(&a[1], gensym("one"));
  // On the main thread the function has run by the time defer returns, which the next line relies
  // on.
  defer(nullptr, max_method<&recordDeferred>(), gensym("now"), 2, a);
  EXPECT_EQ(gDeferred, std::vector<std::string>{"now main 1 one"});
  std::thread other([] {
    EXPECT_EQ(systhread_ismainthread(), 0);
    for (int i = 0; i < 3; ++i) {
      t_atom b;
      atom_setlong(&b, i);
      defer(nullptr, max_method<&recordDeferred>(), gensym("later"), 1, &b);
      // Overwrites the atom right after queueing it, and b itself is gone by the next round. The
      // numbers 0, 1 and 2 can come out below only if defer copied the atoms.
      atom_setsym(&b, gensym("spoiled"));
    }
  });
  other.join();
  // The join proves that the three calls were made, and the size of 1 that none has run: queued
  // work waits until the main thread calls runDeferred. It then runs in the order it was queued.
  EXPECT_EQ(gDeferred.size(), 1u);
  host::runDeferred();
  EXPECT_EQ(gDeferred, (std::vector<std::string>{"now main 1 one", "later main 0", "later main 1",
                                                 "later main 2"}));
}

// Work an instance queued is dropped when the instance is freed first.
TEST(Defer, FreeingAnInstanceDropsItsQueuedWork) {
  HostRun run;
  run.line("obj p probe 0 0");
  host::Instance* p = host::findInstance("p");
  std::thread other([p] {
    t_atom a;
    atom_setlong(&a, 5);
    // Sent from another thread so that the work is queued; on the main thread it would run at once
    // and there would be nothing left to drop.
    host::send(p, 0, gensym("defer"), 1, &a);
  });
  // The join comes before the free, so the work is in the queue, and the instance still alive
  // while the thread uses it.
  other.join();
  run.line("free p");
  EXPECT_EQ(run.out.str(), "p 0: deferred\npost: probe: free with args\n");
}

// A cord loop runs until the host's depth limit, which drops the message and says so.
TEST(Cords, ALoopStopsAtTheDepthLimit) {
  HostRun run;
  run.line("obj p probe 0 0");
  // Connects the outlet of p to its own inlet, so one bang sends itself round again, a level
  // deeper each time.
  run.line("connect p 0 p 0");
  run.line("p bang");
  const std::string out = run.out.str();
  // The count takes in every line printed, the error line too. It is exact, so a different depth
  // limit changes it.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 257);
  EXPECT_NE(out.find("error: stack overflow: message \"bang\" to p dropped\n"), std::string::npos);
}

// ---- Sessions and the loader --------------------------------------------------------------

TEST(Session, OneAtATimeAndItsObjectsAreReachable) {
  HostRun run;
  std::ostringstream other;
  // run holds the one session allowed, so a second constructor throws. The host's state is shared
  // by the process, and two sessions would mix their instances in it.
  EXPECT_THROW(flockhost::Session({FLOCK_PLUGIN_DIR, 1}, other), std::logic_error);
  run.line("obj j jit.probe");
  run.line("obj p probe 0 0");
  EXPECT_NE(run.session.object("j"), nullptr);
  // j wraps a Jitter object and p does not, so jitObject gives null for p although object finds
  // it. A null alone does not say that the name is unknown.
  EXPECT_NE(run.session.jitObject("j"), nullptr);
  EXPECT_EQ(run.session.jitObject("p"), nullptr);
  EXPECT_EQ(run.session.object("nobody"), nullptr);
  EXPECT_EQ(jit_attr_getlong(run.session.jitObject("j"), gensym("l")), 5);
}

TEST(Loader, AFileThatIsNoLibraryIsAScriptError) {
  const auto dir = std::filesystem::temp_directory_path() / "flockhost_loader_test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "probe.broken.so") << "not a library";
  std::ostringstream out, err;
  // runScript is called with no HostRun alive, since it needs the one session for itself.
  const int status = flockhost::runScript("obj a probe.broken\n", {dir.string(), 1}, out, err);
  EXPECT_EQ(status, 1);
  // rfind with position 0 tests for a prefix. What follows it is the system loader's own text,
  // which differs between systems and is left out of the comparison.
  EXPECT_EQ(err.str().rfind("flockhost: 1: cannot load plug-in \"probe.broken\": ", 0), 0u)
      << err.str();
  std::filesystem::remove_all(dir);
}

TEST(Loader, TestHookLoadsOnceAndReportsWhy) {
  std::string reason;
  EXPECT_TRUE(ht::loadPlugin(FLOCK_PLUGIN_DIR, "jit.probepass", &reason)) << reason;
  EXPECT_NE(jit_class_findbyname(gensym("jit_probepass")), nullptr);
  // A name with a slash is rejected as a name, with a message of its own, and not looked up as a
  // file. It could otherwise lead out of the plug-in folder.
  EXPECT_FALSE(ht::loadPlugin(FLOCK_PLUGIN_DIR, "../jit.probepass", &reason));
  EXPECT_EQ(reason, "invalid class name \"../jit.probepass\"");
  EXPECT_FALSE(ht::loadPlugin(FLOCK_PLUGIN_DIR, "no.such.plugin", &reason));
  EXPECT_EQ(reason, std::string("unknown class \"no.such.plugin\" (no no.such.plugin.so in \"") +
                        FLOCK_PLUGIN_DIR + "\")");
}

}  // namespace
