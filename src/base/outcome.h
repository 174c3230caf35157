// A value or a failure text: how results cross every boundary in the program.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <variant>

namespace mirtel {

struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).text; }
  Failure failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Failure failure) : failed_(true), text_(std::move(failure.text)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return text_; }
  Failure failure() const { return Failure{text_}; }

 private:
  bool failed_ = false;
  std::string text_;
};

// How a failed test shows an outcome: "ok", or "failure" and its text (error: nullptr when ok).
void print_outcome(const std::string* error, std::ostream* os);
template <class T>
void PrintTo(const Outcome<T>& outcome, std::ostream* os) {
  print_outcome(outcome.ok() ? nullptr : &outcome.error(), os);
}

// "<description> (os error N)", the text of a failed system call.
std::string system_error_text(int err);

}  // namespace mirtel
