// A move-only type-erased callable, for storing lambdas that capture move-only state.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace async::internal {

template <class Signature>
class UniqueFunction;

// The callable lives on the heap behind a unique_ptr, so moving the wrapper never moves the
// callable, and leaves the source empty.
template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() noexcept = default;
  UniqueFunction(std::nullptr_t) noexcept {}
  // Excluding UniqueFunction itself keeps a wrapper from being wrapped again. Invocability is
  // tested on an lvalue because Model calls its stored member that way.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction> &&
                                              std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  UniqueFunction(F&& fn)
      : callable_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(fn))) {}
  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  explicit operator bool() const noexcept { return callable_ != nullptr; }
  // Must not be called while empty, as callable_ is dereferenced unchecked.
  R operator()(Args... args) { return callable_->call(std::forward<Args>(args)...); }

 private:
  struct Concept {
    // Virtual so that deleting through Concept also destroys the captures held in Model.
    virtual ~Concept() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F&& fn) : fn(std::move(fn)) {}
    explicit Model(const F& fn) : fn(fn) {}
    R call(Args... args) override { return fn(std::forward<Args>(args)...); }
    F fn;
  };
  std::unique_ptr<Concept> callable_;
};

}  // namespace async::internal
