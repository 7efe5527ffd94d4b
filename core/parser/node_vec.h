// NodeVec: the list of syntax nodes a rule handler reads a node's children into. A node has a
// few children, so up to kInlineNodes of them live in the list itself and more in one heap block.
// The nodes are plain values (TSNode is a C struct of no ownership), so the list copies them with
// memcpy and grows, appends and moves without per-element work; the reader of children fills it
// with one append of every child it keeps, where a general small vector cost a call per child.
// It holds nodes only while one handler runs and never owns what they point to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

#include <tree_sitter/api.h>

namespace velmor::parser {

class NodeVec {
 public:
  using value_type = TSNode;
  using size_type = std::size_t;
  using iterator = TSNode*;
  using const_iterator = const TSNode*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  static constexpr size_type kInlineNodes = 4;

  NodeVec() noexcept = default;
  NodeVec(const NodeVec& other) { append(other.data_, other.size_); }
  NodeVec(NodeVec&& other) noexcept { take(other); }
  NodeVec& operator=(const NodeVec& other) {
    if (this != &other) {
      size_ = 0;
      append(other.data_, other.size_);
    }
    return *this;
  }
  NodeVec& operator=(NodeVec&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~NodeVec() { release(); }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_type capacity() const noexcept { return capacity_; }
  TSNode* data() noexcept { return data_; }
  const TSNode* data() const noexcept { return data_; }

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  TSNode& operator[](size_type i) noexcept { return data_[i]; }
  const TSNode& operator[](size_type i) const noexcept { return data_[i]; }
  TSNode& front() noexcept { return data_[0]; }
  const TSNode& front() const noexcept { return data_[0]; }
  TSNode& back() noexcept { return data_[size_ - 1]; }
  const TSNode& back() const noexcept { return data_[size_ - 1]; }

  void reserve(size_type count) {
    if (count > capacity_) grow_to(count);
  }
  void push_back(const TSNode& node) {
    if (size_ == capacity_) grow_to(capacity_ * 2);
    data_[size_++] = node;
  }
  // Appends `count` nodes at once (they must not lie in this list).
  void append(const TSNode* nodes, size_type count) {
    if (count == 0) return;
    reserve(size_ + count);
    std::memcpy(data_ + size_, nodes, count * sizeof(TSNode));
    size_ += count;
  }
  void clear() noexcept { size_ = 0; }
  // Keeps `count` nodes that a reader wrote past the last one, into the room capacity() leaves.
  void grow_into_capacity(size_type count) noexcept { size_ += count; }

 private:
  bool is_inline() const noexcept { return data_ == inline_; }

  void grow_to(size_type count) {
    std::unique_ptr<TSNode[]> block(new TSNode[count]);
    if (size_ != 0) std::memcpy(block.get(), data_, size_ * sizeof(TSNode));
    release();
    data_ = block.release();
    capacity_ = count;
  }
  void release() noexcept {
    if (!is_inline()) delete[] data_;
  }
  // Takes other's nodes (this list holds none of its own) and leaves other empty and inline.
  void take(NodeVec& other) noexcept {
    size_ = other.size_;
    if (other.is_inline()) {
      data_ = inline_;
      capacity_ = kInlineNodes;
      if (size_ != 0) std::memcpy(inline_, other.inline_, size_ * sizeof(TSNode));
    } else {
      data_ = other.data_;
      capacity_ = other.capacity_;
      other.data_ = other.inline_;
      other.capacity_ = kInlineNodes;
    }
    other.size_ = 0;
  }

  TSNode* data_ = inline_;
  size_type size_ = 0;
  size_type capacity_ = kInlineNodes;
  TSNode inline_[kInlineNodes];
};

}  // namespace velmor::parser
