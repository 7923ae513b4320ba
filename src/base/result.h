/*
 * Carries either a value or an error message back to the caller. Both constructors are implicit,
 * so a function can return a plain value or an Error directly. Callers test ok() before they read
 * either side.
 */
#pragma once
// Failures that cross a component border are values: a Result holds either a
// value or an error text.
#include <string>
#include <utility>
#include <variant>

namespace velkarin::base {

struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  // Choosing the alternative by index keeps the variant from picking one by conversion from the
  // argument's type.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // std::get throws std::bad_variant_access when the Result holds an error; the operators below go
  // through here and do the same.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}  // NOLINT
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Empty on success, unlike the general template, whose error() throws when there is a value.
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Error MakeError(std::string message) { return Error{std::move(message)}; }

}  // namespace velkarin::base
