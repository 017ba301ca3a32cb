// The parameter table (engine/params.hpp) as each face shows it: the matrix objects' attributes
// follow the table's order; the list objects register their messages, and dump, in orders of
// their own, written here once. The fuzzers take their name tables from here too.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "params.hpp"

namespace flockplugin {

// Stands for every float row, in the table's order.
inline constexpr std::string_view kEveryFloat = "*";

inline constexpr std::string_view kListMessageOrder[] = {"neighbors", "number",  "mode",
                                                         kEveryFloat, "flyrect", "attractpt"};
inline constexpr std::string_view kListDumpOrder[] = {"neighbors", kEveryFloat, "flyrect",
                                                      "attractpt", "mode",      "number"};

// What both faces take after the parameters: the per-boid edits, named as the messages that
// make them. The matrix objects then take `set` (the boid the edits act on), the list objects
// "reset", "init" and "dump". Each list is in the order its face registers the names.
inline constexpr const char* kSetPos = "set_pos";
inline constexpr const char* kSetDir = "set_dir";
inline constexpr const char* kSetSpeed = "set_speed";
inline constexpr const char* kSetSpeedinv = "set_speedinv";
inline constexpr const char* kBoidEdits[] = {kSetPos, kSetDir, kSetSpeed, kSetSpeedinv};
inline constexpr const char* kSet = "set";
inline constexpr const char* kMatrixAfterEdits[] = {kSet};
inline constexpr const char* kReset = "reset";
inline constexpr const char* kInit = "init";
inline constexpr const char* kDump = "dump";
inline constexpr const char* kListAfterEdits[] = {kReset, kInit, kDump};

template <class F>
inline constexpr size_t kFloatCount = static_cast<size_t>(std::count_if(
    std::begin(flock::kParams<F>), std::end(flock::kParams<F>),
    [](const flock::Param<F>& p) { return p.kind == flock::ParamKind::kFloat; }));

// The table position of a parameter; a name that is not in the table does not compile.
template <class F>
consteval size_t rowOf(std::string_view name) {
  for (size_t i = 0; i < std::size(flock::kParams<F>); ++i) {
    if (name == flock::kParams<F>[i].name) return i;
  }
  throw "no parameter of that name";
}

// The table positions in a face's order, kEveryFloat spread into the float rows.
template <class F, size_t N>
consteval std::array<size_t, N - 1 + kFloatCount<F>> rowsInOrder(
    const std::string_view (&order)[N]) {
  std::array<size_t, N - 1 + kFloatCount<F>> rows{};
  size_t n = 0;
  for (std::string_view name : order) {
    if (name != kEveryFloat) {
      rows[n++] = rowOf<F>(name);
      continue;
    }
    for (size_t i = 0; i < std::size(flock::kParams<F>); ++i) {
      if (flock::kParams<F>[i].kind == flock::ParamKind::kFloat) rows[n++] = i;
    }
  }
  return rows;
}

template <class F>
inline constexpr auto kListMessageRows = rowsInOrder<F>(kListMessageOrder);
template <class F>
inline constexpr auto kListDumpRows = rowsInOrder<F>(kListDumpOrder);

// ---- Names, for the fuzzers and the checks of their copies ------------------------------

// One array of names after another.
template <size_t... N>
constexpr std::array<const char*, (N + ...)> joinNames(const std::array<const char*, N>&... parts) {
  std::array<const char*, (N + ...)> all{};
  size_t n = 0;
  ((std::copy(parts.begin(), parts.end(), all.begin() + n), n += N), ...);
  return all;
}

namespace detail {
using NamedFlock = flock::Flock<flock::ListVariant>;

template <size_t N>
constexpr std::array<const char*, N> names(const char* const (&list)[N]) {
  std::array<const char*, N> all{};
  std::copy(std::begin(list), std::end(list), all.begin());
  return all;
}

template <size_t N>
constexpr std::array<const char*, N> names(const std::array<size_t, N>& rows) {
  std::array<const char*, N> all{};
  for (size_t i = 0; i < N; ++i) all[i] = flock::kParams<NamedFlock>[rows[i]].name;
  return all;
}

constexpr auto tableRows() {
  std::array<size_t, std::size(flock::kParams<NamedFlock>)> rows{};
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  return rows;
}
}  // namespace detail

// Every attribute of the matrix objects, in registration order.
inline constexpr auto kMatrixAttributeNames =
    joinNames(detail::names(detail::tableRows()), detail::names(kBoidEdits),
                 detail::names(kMatrixAfterEdits));

// Every named message of the list objects, in registration order.
inline constexpr auto kListMessageNames =
    joinNames(detail::names(kListMessageRows<detail::NamedFlock>), detail::names(kBoidEdits),
                 detail::names(kListAfterEdits));

}  // namespace flockplugin
