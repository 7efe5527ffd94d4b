// Allocation failure in the parsing runtime. Tree-sitter never checks what its allocator returns
// (its default allocator prints "tree-sitter failed to allocate N bytes" and exits the process),
// and no error can unwind through its C frames. So its allocator is replaced by one that never
// returns null: each parse on a thread runs under a ParseMemoryGuard, which first reserves a
// ballast block sized for the source. When an allocation fails, the allocator frees the ballast,
// marks the guard failed, raises the parser's cancellation flag and retries. The parser checks
// that flag before every parse action and stops, so it returns no tree; everything it allocated
// meanwhile fits in the released ballast (no single request of a parse is larger than the ballast
// for that source, and the parse stops after the action that failed). The caller then reports
// std::bad_alloc (MemoryError in Python). A ballast that cannot be reserved at all fails the same
// way before anything is parsed.
//
// The guard also covers what the caller does with the tree afterwards on the same thread (the
// syntax report and the lowering walk the tree with cursors): check failed() after each stage.
#pragma once

#include <cstddef>
#include <new>

#include <tree_sitter/api.h>

namespace velmor::parser {

class ParseMemoryGuard {
 public:
  // Reserves the ballast for a source of `source_size` bytes and sets the parser's cancellation
  // flag (the parser may be null: a guard for work on a tree only). Throws std::bad_alloc when
  // the ballast cannot be had.
  ParseMemoryGuard(TSParser* parser, std::size_t source_size);
  ~ParseMemoryGuard();
  ParseMemoryGuard(const ParseMemoryGuard&) = delete;
  ParseMemoryGuard& operator=(const ParseMemoryGuard&) = delete;

  // Whether an allocation of the parsing runtime failed since the guard was made.
  bool failed() const { return failed_; }
  // Throws std::bad_alloc if one did; a parser left mid-parse is reset first.
  void check() const;

 private:
  friend struct ParseMemoryAccess;
  TSParser* parser_;
  ParseMemoryGuard* outer_;
  void* ballast_ = nullptr;
  std::size_t ballast_size_ = 0;
  std::size_t cancel_ = 0;
  const std::size_t* outer_cancel_ = nullptr;
  bool failed_ = false;
};

// The ballast for a source of this size: room for the largest single request tree-sitter makes
// on such a source and for the rest of the action that failed.
std::size_t parse_ballast_size(std::size_t source_size);

// Installs the allocator (idempotent; the guard does it too).
void install_parse_allocator();

}  // namespace velmor::parser
