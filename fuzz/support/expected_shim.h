#pragma once
// Fuzz builds only. libstdc++ 12 defines std::expected only for compilers with conditionally
// trivial special members (__cpp_concepts >= 202002L), which clang 14 lacks, so <expected> is
// empty there. This stand-in, force-included by fuzz/CMakeLists.txt, provides the subset the
// program uses, built on std::variant. It is never part of a g++ build.
#include <version>

#if !defined(__cpp_lib_expected) && defined(__clang__)
#include <exception>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  template <class G = E>
    requires(!is_same_v<remove_cvref_t<G>, unexpected> && !is_same_v<remove_cvref_t<G>, in_place_t> &&
             is_constructible_v<E, G>)
  constexpr explicit unexpected(G&& error) : error_(std::forward<G>(error)) {}
  template <class... Args>
  constexpr explicit unexpected(in_place_t, Args&&... args) : error_(std::forward<Args>(args)...) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }
  constexpr const E&& error() const&& noexcept { return std::move(error_); }

  template <class G>
  friend constexpr bool operator==(const unexpected& left, const unexpected<G>& right) {
    return left.error() == right.error();
  }

 private:
  E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E error) : error_(std::move(error)) {}
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
  const E& error() const& noexcept { return error_; }

 private:
  E error_;
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected()
    requires is_default_constructible_v<T>
      : storage_(in_place_index<0>) {}
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
             !is_same_v<remove_cvref_t<U>, unexpect_t> && is_constructible_v<T, U>)
  constexpr expected(U&& value) : storage_(in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  constexpr expected(const unexpected<G>& error) : storage_(in_place_index<1>, error.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& error) : storage_(in_place_index<1>, std::move(error).error()) {}
  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args) : storage_(in_place_index<0>, std::forward<Args>(args)...) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : storage_(in_place_index<1>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return storage_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr const T* operator->() const noexcept { return &std::get<0>(storage_); }
  constexpr T* operator->() noexcept { return &std::get<0>(storage_); }
  constexpr const T& operator*() const& noexcept { return std::get<0>(storage_); }
  constexpr T& operator*() & noexcept { return std::get<0>(storage_); }
  constexpr T&& operator*() && noexcept { return std::get<0>(std::move(storage_)); }

  constexpr const T& value() const& { return has_value() ? **this : throw bad_expected_access<E>(error()); }
  constexpr T& value() & { return has_value() ? **this : throw bad_expected_access<E>(error()); }
  constexpr T&& value() && { return has_value() ? std::move(**this) : throw bad_expected_access<E>(error()); }

  constexpr const E& error() const& noexcept { return std::get<1>(storage_); }
  constexpr E& error() & noexcept { return std::get<1>(storage_); }
  constexpr E&& error() && noexcept { return std::get<1>(std::move(storage_)); }

  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F, const T&>>;
    return has_value() ? std::invoke(std::forward<F>(f), **this) : R(unexpect, error());
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = remove_cv_t<invoke_result_t<F, const T&>>;
    if (!has_value()) return expected<U, E>(unexpect, error());
    if constexpr (is_void_v<U>) {
      std::invoke(std::forward<F>(f), **this);
      return expected<U, E>();
    } else {
      return expected<U, E>(std::invoke(std::forward<F>(f), **this));
    }
  }

  template <class T2, class E2>
  friend constexpr bool operator==(const expected& left, const expected<T2, E2>& right) {
    if (left.has_value() != right.has_value()) return false;
    return left.has_value() ? *left == *right : left.error() == right.error();
  }
  template <class U>
    requires(!requires { typename U::unexpected_type; })
  friend constexpr bool operator==(const expected& left, const U& value) {
    return left.has_value() && *left == value;
  }
  template <class G>
  friend constexpr bool operator==(const expected& left, const unexpected<G>& error) {
    return !left.has_value() && left.error() == error.error();
  }

 private:
  variant<T, E> storage_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& error) : storage_(in_place_index<1>, error.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& error) : storage_(in_place_index<1>, std::move(error).error()) {}
  constexpr explicit expected(in_place_t) noexcept {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : storage_(in_place_index<1>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return storage_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_value()) throw bad_expected_access<E>(error());
  }

  constexpr const E& error() const& noexcept { return std::get<1>(storage_); }
  constexpr E& error() & noexcept { return std::get<1>(storage_); }
  constexpr E&& error() && noexcept { return std::get<1>(std::move(storage_)); }

  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F>>;
    return has_value() ? std::invoke(std::forward<F>(f)) : R(unexpect, error());
  }

  template <class E2>
  friend constexpr bool operator==(const expected& left, const expected<void, E2>& right) {
    if (left.has_value() != right.has_value()) return false;
    return left.has_value() || left.error() == right.error();
  }

 private:
  variant<monostate, E> storage_;
};

}  // namespace std
#endif
