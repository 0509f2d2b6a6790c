// Outcome<T>: a value together with an error.
//
// Result<T> holds a value or an error. Some operations have both to report:
// they did their work, or part of it, and a later step failed. An item that
// Store::Add queued in memory whose row could not be written is still queued
// (the value says so) and the write's error says what went wrong; an import
// whose items are in the database but whose file could not be renamed
// reports the count and the rename's error; an instance that was added but
// could not be switched to reports its id and the switch's error; an intake
// stopped by an error reports the counts it reached.
//
// The value is always there (T{} when nothing was done); the error, when
// present, is what went wrong. Callers act on both halves: a caller that
// returns on the error first decides what the value means for it.
#pragma once

#include <expected>
#include <optional>
#include <utility>

#include "base/error.h"

namespace kms {

template <class T>
struct Outcome {
  T value{};
  std::optional<Error> error{};

  Outcome() = default;
  // A value and no error.
  Outcome(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  // A value and, when set, the error that came with it.
  Outcome(T v, std::optional<Error> err) : value(std::move(v)), error(std::move(err)) {}
  // Nothing done: the empty value and the error (lets `return Fail(...)` work).
  Outcome(std::unexpected<Error> err) : error(std::move(err).error()) {}  // NOLINT
  // A Result taken over: its value, or the empty value and its error.
  Outcome(Result<T> r) {  // NOLINT
    if (r) {
      value = std::move(*r);
    } else {
      error = std::move(r).error();
    }
  }

  bool ok() const { return !error.has_value(); }
  // True when there is no error (as for Result); the value is there either way.
  explicit operator bool() const { return ok(); }
};

// The error of a Result or Status, if any, for an Outcome's error half.
template <class T>
std::optional<Error> ErrorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace kms
