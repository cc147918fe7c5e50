// An owned system handle: a descriptor, a kernel HANDLE, a registry key. The traits say what
// the handle's value is, which value holds nothing and how the handle is let go:
//
//   struct Traits {
//       using Value = ...;
//       static Value none();            // holds nothing; what an empty handle reads as
//       static void close(Value);       // lets a held value go
//       static bool holds(Value);       // optional: the values that hold something, when
//                                       // there are several that do not (else: != none())
//   };
//
// A value that holds nothing is kept as none(), so a failed call's result can be taken as it
// comes. The handle moves and never copies; it is let go exactly once, by its last owner.
#pragma once

#include <utility>

namespace qv {

template <class Traits>
class UniqueHandle {
  public:
    using Value = typename Traits::Value;

    UniqueHandle() noexcept = default;
    explicit UniqueHandle(Value value) noexcept : value_(normal(value)) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    Value get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return holds(value_); }

    // Lets the held value go (if any) and holds `value` instead.
    void reset(Value value = Traits::none()) noexcept {
        const Value old = std::exchange(value_, normal(value));
        if (holds(old)) Traits::close(old);
    }
    // Hands the value over to the caller, who closes it; the handle holds nothing.
    [[nodiscard]] Value release() noexcept { return std::exchange(value_, Traits::none()); }

  private:
    static bool holds(Value value) noexcept {
        if constexpr (requires { Traits::holds(value); })
            return Traits::holds(value);
        else
            return value != Traits::none();
    }
    static Value normal(Value value) noexcept { return holds(value) ? value : Traits::none(); }

    Value value_ = Traits::none();
};

}  // namespace qv
