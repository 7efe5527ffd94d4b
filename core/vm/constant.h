// What the compiler core needs of a constant word, whichever encoding fills the table (the
// Python-hosted `Value` in runtime/, the engine's `PureValue`), and the owner of one reference
// to such a word. The core never learns what a word means beyond these operations, which keeps
// it free of Python and of the cell layouts.
#pragma once

#include <concepts>
#include <cstdint>
#include <utility>

namespace velmor::vm {

// Word: a trivially copyable 64-bit value word.
// equal: the constant-table equality (floats by IEEE value, big numbers by value, else bits).
// retain / release: take and give up one reference; releasing nil does nothing.
// nil / is_nil: the nil word, compared bitwise.
// hash: agrees with equal (equal words hash alike), so the table can be searched by hash.
template <class T>
concept ConstantTraits = requires(typename T::Word a, typename T::Word b) {
  { T::equal(a, b) } -> std::convertible_to<bool>;
  { T::hash(a) } -> std::convertible_to<std::uint64_t>;
  { T::retain(a) } -> std::same_as<typename T::Word>;
  T::release(a);
  { T::nil() } -> std::same_as<typename T::Word>;
  { T::is_nil(a) } -> std::convertible_to<bool>;
};

// Owns one reference to a word. Copying retains (a deep copy for cells that are immutable);
// a moved-from owner holds nil.
template <ConstantTraits Traits>
class OwnedConstant {
 public:
  using Word = typename Traits::Word;

  OwnedConstant() : w_(Traits::nil()) {}
  // Takes over the caller's reference.
  static OwnedConstant adopt(Word w) { return OwnedConstant(w); }

  OwnedConstant(const OwnedConstant& o) : w_(Traits::retain(o.w_)) {}
  OwnedConstant(OwnedConstant&& o) noexcept : w_(std::exchange(o.w_, Traits::nil())) {}
  OwnedConstant& operator=(OwnedConstant o) noexcept {
    std::swap(w_, o.w_);
    return *this;
  }
  ~OwnedConstant() { Traits::release(w_); }

  Word get() const { return w_; }
  // Gives the reference to the caller.
  Word release() { return std::exchange(w_, Traits::nil()); }

 private:
  explicit OwnedConstant(Word w) : w_(w) {}
  Word w_;
};

}  // namespace velmor::vm
