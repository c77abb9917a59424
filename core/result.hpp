#pragma once
// A value or an error text. Errors in this program are always texts for the user or the page.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orv {

struct Err {
  std::string text;
};

inline Err fail(std::string text) { return Err{std::move(text)}; }

// E is Err (a text) everywhere but inside the database layer, which keeps its structured error
// until a command turns it into a text.
template <class T, class E = Err>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error text (for Err), or the error itself.
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Err>) {
      return (std::get<1>(v_).text);
    } else {
      return (std::get<1>(v_));
    }
  }
  E take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace orv
