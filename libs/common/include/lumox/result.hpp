// A small subset of std::expected (which g++ 12 lacks in C++20 mode). Expected failures travel as
// values carrying the exact text that the caller shows; exceptions are kept for programmer errors.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lumox {

// A failure's own message, plus the chain of underlying causes (outermost first). Replies and
// error texts show `message` alone; `causes` exist for logs and the "Caused by:" block.
struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string msg, std::vector<std::string> why = {})
      : message(std::move(msg)), causes(std::move(why)) {}

  // Wraps this failure under a context text: the context becomes the message, the old
  // message the first cause.
  [[nodiscard]] Error context(std::string text) && {
    std::vector<std::string> chain;
    chain.reserve(causes.size() + 1);
    chain.push_back(std::move(message));
    for (auto& c : causes) chain.push_back(std::move(c));
    return Error(std::move(text), std::move(chain));
  }
};

struct Unexpected {
  Error error;
};

inline Unexpected fail(std::string message) { return Unexpected{Error(std::move(message))}; }
inline Unexpected fail(Error error) { return Unexpected{std::move(error)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}         // NOLINT: implicit on purpose
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}             // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Unexpected u) : err_(std::move(u.error)), failed_(true) {}  // NOLINT
  Result(Error e) : err_(std::move(e)), failed_(true) {}             // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  Error& error() & { return err_; }
  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }

 private:
  Error err_;
  bool failed_ = false;
};

}  // namespace lumox
