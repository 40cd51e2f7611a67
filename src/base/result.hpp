// A value or an error. Fallible operations return this instead of throwing, so that every failure
// is a value the caller must look at. Each layer names its own error type; the domain's makes
// itself the default (bridge_error.hpp).
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane {

template <class T, class E>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    template <class U = T>
    requires(std::is_convertible_v<U&&, T> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, E>) Result(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}

    Result(const E& error) : state_(std::in_place_index<1>, error) {}
    Result(E&& error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // Calling value() on an error, or error() on a value, is a programming fault: it throws
    // std::bad_variant_access rather than reading garbage.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }

    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

  private:
    std::variant<T, E> state_;
};

// Success without a value: `return {};` succeeds, `return error;` fails.
template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(const E& error) : state_(std::in_place_index<1>, error) {}
    Result(E&& error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

  private:
    std::variant<std::monostate, E> state_;
};

}  // namespace quorvane
