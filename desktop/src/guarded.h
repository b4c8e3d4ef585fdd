// A value and the mutex that guards it, reachable only with the mutex held, so the type says which
// lock guards which field.
#pragma once

#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

template <class T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs `fn` on the value with the mutex held and returns what it returns. A result that refers
    // into the value would outlive the lock, so it is refused. An exception from `fn` releases the
    // mutex and goes on to the caller.
    template <class F>
    decltype(auto) with(F&& fn) {
        static_assert(!std::is_reference_v<std::invoke_result_t<F, T&>>, "the result would outlive the lock");
        std::lock_guard hold(mutex_);
        return std::invoke(std::forward<F>(fn), value_);
    }
    template <class F>
    decltype(auto) with(F&& fn) const {
        static_assert(!std::is_reference_v<std::invoke_result_t<F, const T&>>,
                      "the result would outlive the lock");
        std::lock_guard hold(mutex_);
        return std::invoke(std::forward<F>(fn), value_);
    }

    // A copy of the value taken under the mutex.
    T copy() const {
        return with([](const T& value) { return value; });
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};
