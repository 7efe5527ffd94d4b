/*
 * Holds several versions of a parse stack at once as a graph of reference-counted nodes, so that
 * versions share their lower parts. Each head points at the top node of one version, and links
 * lead from a node down to its predecessors; merging versions can give a node several links. A
 * push puts a node on top of a head, while the pops walk the links downward and hand back the
 * subtrees found on each path. Slices, iterators and pooled nodes live in the stack and are reused
 * from call to call.
 */
#include "./alloc.h"
#include "./language.h"
#include "./subtree.h"
#include "./array.h"
#include "./stack.h"
#include "./length.h"
#include <assert.h>
#include <stdio.h>

// Limit of predecessors per node; stack_node_add_link drops a further link once all places are
// taken.
#define MAX_LINK_COUNT 8
// Released nodes are kept for stack_node_new up to this number and freed beyond it.
#define MAX_NODE_POOL_SIZE 50
// Bounds the paths that stack__iter follows at once. A fork beyond it is skipped, so a pop may not
// report every path.
#define MAX_ITERATOR_COUNT 64

#if defined _WIN32 && !defined __GNUC__
// Has to stay below the includes: with the other definition, a header's own "static inline" would
// expand to a doubled static. The macro is removed again at the end.
#define inline __forceinline
#else
#define inline static inline __attribute__((always_inline))
#endif

typedef struct StackNode StackNode;

// One edge down to a predecessor. It owns a reference to the node and, if there is one, to the
// subtree. A null subtree is a break in the stack, made by a push without a subtree.
typedef struct {
  StackNode *node;
  Subtree subtree;
  bool is_pending;
} StackLink;

// The totals cover the path from the bottom up to this node. A merge can change node_count and
// dynamic_precedence but leaves error_cost alone, as ts_stack_can_merge asks for equal costs.
struct StackNode {
  TSStateId state;
  Length position;
  StackLink links[MAX_LINK_COUNT];
  short unsigned int link_count;
  uint32_t ref_count;
  unsigned error_cost;
  unsigned node_count;
  int dynamic_precedence;
};

// Progress of one path in stack__iter. subtree_count and the size of subtrees can differ: extras
// are collected but not counted, and null links are counted but not collected.
typedef struct {
  StackNode *node;
  SubtreeArray subtrees;
  uint32_t subtree_count;
  // Starts true and turns false at the first counted link that is not pending.
  bool is_pending;
} StackIterator;

typedef Array(StackNode *) StackNodeArray;

typedef enum {
  StackStatusActive,
  StackStatusPaused,
  StackStatusHalted,
} StackStatus;

// One version. The head owns a reference to its node, its external token and its paused lookahead,
// and owns the summary outright; stack_head_delete gives all of them up.
typedef struct {
  StackNode *node;
  StackSummary *summary;
  // The node_count recorded at the last error, from which ts_stack_node_count_since_error measures
  // progress.
  unsigned node_count_at_last_error;
  Subtree last_external_token;
  Subtree lookahead_when_paused;
  StackStatus status;
} StackHead;

struct Stack {
  Array(StackHead) heads;
  // Result buffer of the pops that return slices. The array struct is returned by value but still
  // points at this storage, so a caller must finish with one result before the next such pop.
  StackSliceArray slices;
  Array(StackIterator) iterators;
  StackNodeArray node_pool;
  // Bottom of every version. The stack holds a reference of its own, so the node outlives the
  // heads and ts_stack_clear can use it again.
  StackNode *base_node;
  SubtreePool *subtree_pool;
};

// Flags for stack__iter: Pop alone records a slice and lets the path go on, Stop alone discards
// the path, and both together record it and end it.
typedef unsigned StackAction;
enum {
  StackActionNone,
  StackActionStop = 1,
  StackActionPop = 2,
};

typedef StackAction (*StackCallback)(void *, const StackIterator *);

static void stack_node_retain(StackNode *self) {
  if (!self)
    return;
  assert(self->ref_count > 0);
  self->ref_count++;
  // Catches a count that has wrapped round to zero.
  assert(self->ref_count != 0);
}

// Drops one reference and, at zero, gives up what the links hold before the node is recycled.
// Links from 1 up are released by recursion but link 0 by the jump back to recur, so a long stack
// with a single path uses no call depth.
static void stack_node_release(
  StackNode *self,
  StackNodeArray *pool,
  SubtreePool *subtree_pool
) {
recur:
  assert(self->ref_count != 0);
  self->ref_count--;
  if (self->ref_count > 0) return;

  StackNode *first_predecessor = NULL;
  if (self->link_count > 0) {
    // Stops before link 0, which is handled below. With no links the subtraction would wrap, hence
    // the check around it.
    for (unsigned i = self->link_count - 1; i > 0; i--) {
      StackLink link = self->links[i];
      if (link.subtree.ptr) ts_subtree_release(subtree_pool, link.subtree);
      stack_node_release(link.node, pool, subtree_pool);
    }
    StackLink link = self->links[0];
    if (link.subtree.ptr) ts_subtree_release(subtree_pool, link.subtree);
    // Saved now, because the node is pooled or freed before the jump needs its predecessor.
    first_predecessor = self->links[0].node;
  }

  if (pool->size < MAX_NODE_POOL_SIZE) {
    array_push(pool, self);
  } else {
    ts_free(self);
  }

  if (first_predecessor) {
    self = first_predecessor;
    goto recur;
  }
}

// Takes over the caller's references to previous_node and subtree instead of adding new ones. The
// node starts with one reference, which belongs to the caller.
static StackNode *stack_node_new(
  StackNode *previous_node,
  Subtree subtree,
  bool is_pending,
  TSStateId state,
  StackNodeArray *pool
) {
  StackNode *node = pool->size > 0
    ? array_pop(pool)
    : ts_malloc(sizeof(StackNode));
  // Velmor: only the fields a new node reads are set, not the whole node with its eight links
  // (links past link_count are never read; links[0] of a node without links reads as empty).
  node->ref_count = 1;
  node->link_count = 0;
  node->state = state;
  node->node_count = 0;
  node->dynamic_precedence = 0;
  node->links[0] = (StackLink) {.node = NULL, .subtree = NULL_SUBTREE, .is_pending = false};

  if (previous_node) {
    node->link_count = 1;
    node->links[0] = (StackLink) {
      .node = previous_node,
      .subtree = subtree,
      .is_pending = is_pending,
    };

    node->position = previous_node->position;
    node->error_cost = previous_node->error_cost;
    node->dynamic_precedence = previous_node->dynamic_precedence;
    node->node_count = previous_node->node_count;

    // The totals are running sums: above a predecessor at byte 10 with node_count 5, a subtree of
    // 4 bytes and 3 nodes gives byte 14 and node_count 8. Without a subtree they are inherited
    // unchanged.
    if (subtree.ptr) {
      node->error_cost += ts_subtree_error_cost(subtree);
      node->position = length_add(node->position, ts_subtree_total_size(subtree));
      node->node_count += ts_subtree_node_count(subtree);
      node->dynamic_precedence += ts_subtree_dynamic_precedence(subtree);
    }
  } else {
    node->position = length_zero();
    node->error_cost = 0;
  }

  return node;
}

// Decides whether two links count as the same when versions merge. Two null subtrees match through
// the pointer test, but a null one never matches a real one.
static bool stack__subtree_is_equivalent(Subtree left, Subtree right) {
  if (left.ptr == right.ptr) return true;
  if (!left.ptr || !right.ptr) return false;

  // Symbols must match
  if (ts_subtree_symbol(left) != ts_subtree_symbol(right)) return false;

  // If both have errors, don't bother keeping both.
  if (ts_subtree_error_cost(left) > 0 && ts_subtree_error_cost(right) > 0) return true;

  // The children themselves are not compared, so different derivations of the same text can match.
  // stack_node_add_link then settles such an ambiguity by precedence or moves it further down.
  return (
    ts_subtree_padding(left).bytes == ts_subtree_padding(right).bytes &&
    ts_subtree_size(left).bytes == ts_subtree_size(right).bytes &&
    ts_subtree_child_count(left) == ts_subtree_child_count(right) &&
    ts_subtree_extra(left) == ts_subtree_extra(right) &&
    ts_subtree_external_scanner_state_eq(left, right)
  );
}

// Adds a borrowed link: references are taken only where something is stored, so the owner of the
// passed link must still release its own.
static void stack_node_add_link(
  StackNode *self,
  StackLink link,
  SubtreePool *subtree_pool
) {
  // A link from a node to itself would be a cycle, which reference counts could never free and a
  // walk could never leave.
  if (link.node == self) return;

  for (int i = 0; i < self->link_count; i++) {
    StackLink *existing_link = &self->links[i];
    if (stack__subtree_is_equivalent(existing_link->subtree, link.subtree)) {
      // In general, we preserve ambiguities until they are removed from the stack
      // during a pop operation where multiple paths lead to the same node. But in
      // the special case where two links directly connect the same pair of nodes,
      // we can safely remove the ambiguity ahead of time without changing behavior.
      if (existing_link->node == link.node) {
        if (
          ts_subtree_dynamic_precedence(link.subtree) >
          ts_subtree_dynamic_precedence(existing_link->subtree)
        ) {
          ts_subtree_retain(link.subtree);
          ts_subtree_release(subtree_pool, existing_link->subtree);
          existing_link->subtree = link.subtree;
          self->dynamic_precedence =
            link.node->dynamic_precedence + ts_subtree_dynamic_precedence(link.subtree);
        }
        return;
      }

      // If the previous nodes are mergeable, merge them recursively.
      if (
        existing_link->node->state == link.node->state &&
        existing_link->node->position.bytes == link.node->position.bytes
      ) {
        // The existing predecessor takes over the other's links and self gains none. With 2 links
        // on the existing one and 1 unmatched link on the other, it ends up with 3. It may be
        // shared, in which case every version above it sees the added link.
        for (int j = 0; j < link.node->link_count; j++) {
          stack_node_add_link(existing_link->node, link.node->links[j], subtree_pool);
        }
        int32_t dynamic_precedence = link.node->dynamic_precedence;
        if (link.subtree.ptr) {
          dynamic_precedence += ts_subtree_dynamic_precedence(link.subtree);
        }
        if (dynamic_precedence > self->dynamic_precedence) {
          self->dynamic_precedence = dynamic_precedence;
        }
        return;
      }
    }
  }

  // All places are taken, so the link is dropped; nothing has been retained up to here.
  if (self->link_count == MAX_LINK_COUNT) return;

  stack_node_retain(link.node);
  unsigned node_count = link.node->node_count;
  int dynamic_precedence = link.node->dynamic_precedence;
  self->links[self->link_count++] = link;

  if (link.subtree.ptr) {
    ts_subtree_retain(link.subtree);
    node_count += ts_subtree_node_count(link.subtree);
    dynamic_precedence += ts_subtree_dynamic_precedence(link.subtree);
  }

  // The larger total wins over the paths: 7 becomes 9 when a path of 9 is added, while 9 stays
  // when a path of 7 is.
  if (node_count > self->node_count) self->node_count = node_count;
  if (dynamic_precedence > self->dynamic_precedence) self->dynamic_precedence = dynamic_precedence;
}

// Gives up the head's references but leaves its entry in the heads array, which the caller must
// erase, clear or overwrite.
static void stack_head_delete(
  StackHead *self,
  StackNodeArray *pool,
  SubtreePool *subtree_pool
) {
  if (self->node) {
    if (self->last_external_token.ptr) {
      ts_subtree_release(subtree_pool, self->last_external_token);
    }
    if (self->lookahead_when_paused.ptr) {
      ts_subtree_release(subtree_pool, self->lookahead_when_paused);
    }
    if (self->summary) {
      array_delete(self->summary);
      ts_free(self->summary);
    }
    stack_node_release(self->node, pool, subtree_pool);
  }
}

// Appends at the end, so existing version numbers stay valid. The new head is active and has no
// summary, but inherits the external token and error mark of the original.
static StackVersion ts_stack__add_version(
  Stack *self,
  StackVersion original_version,
  StackNode *node
) {
  StackHead head = {
    .node = node,
    .node_count_at_last_error = self->heads.contents[original_version].node_count_at_last_error,
    .last_external_token = self->heads.contents[original_version].last_external_token,
    .status = StackStatusActive,
    .lookahead_when_paused = NULL_SUBTREE,
  };
  array_push(&self->heads, head);
  stack_node_retain(node);
  if (head.last_external_token.ptr) ts_subtree_retain(head.last_external_token);
  return (StackVersion)(self->heads.size - 1);
}

// Groups slices by the node where their paths ended. A further path to the same node joins that
// version and is put right behind its earlier slice: paths ending at X, Y and X from a sole
// version 0 give slices of versions 1, 1, 2.
static void ts_stack__add_slice(
  Stack *self,
  StackVersion original_version,
  StackNode *node,
  SubtreeArray *subtrees
) {
  // The index is unsigned: with no slices it starts at the maximum, i + 1 wraps to 0 and the loop
  // is skipped. The same wrap ends it after index 0.
  for (uint32_t i = self->slices.size - 1; i + 1 > 0; i--) {
    StackVersion version = self->slices.contents[i].version;
    if (self->heads.contents[version].node == node) {
      StackSlice slice = {*subtrees, version};
      array_insert(&self->slices, i + 1, slice);
      return;
    }
  }

  StackVersion version = ts_stack__add_version(self, original_version, node);
  StackSlice slice = { *subtrees, version };
  array_push(&self->slices, slice);
}

// Follows the paths down from a version side by side, one link per pass, and asks the callback at
// each node what to do. A negative goal_subtree_count turns off the collecting of subtrees; zero
// or more turns it on and sizes the first array, but it is the callback that ends the walk. The
// given version stays as it was.
inline StackSliceArray stack__iter(
  Stack *self,
  StackVersion version,
  StackCallback callback,
  void *payload,
  int goal_subtree_count
) {
  array_clear(&self->slices);
  array_clear(&self->iterators);

  StackHead *head = array_get(&self->heads, version);
  StackIterator iterator = {
    .node = head->node,
    .subtrees = array_new(),
    .subtree_count = 0,
    .is_pending = true,
  };

  bool include_subtrees = false;
  if (goal_subtree_count >= 0) {
    include_subtrees = true;
    array_reserve(&iterator.subtrees, ts_subtree_alloc_size(goal_subtree_count) / sizeof(Subtree));
  }

  array_push(&self->iterators, iterator);

  while (self->iterators.size > 0) {
    // The size is fixed at the start of the pass, so iterators forked during it wait for the next
    // one.
    for (uint32_t i = 0, size = self->iterators.size; i < size; i++) {
      StackIterator *iterator = &self->iterators.contents[i];
      StackNode *node = iterator->node;

      StackAction action = callback(payload, iterator);
      bool should_pop = action & StackActionPop;
      // A node without links is the bottom, where a path ends whatever the callback says.
      bool should_stop = action & StackActionStop || node->link_count == 0;

      if (should_pop) {
        SubtreeArray subtrees = iterator->subtrees;
        // A path that goes on keeps appending to its array, so the slice needs a copy; a path that
        // ends hands over the array itself.
        if (!should_stop) {
          ts_subtree_array_copy(subtrees, &subtrees);
        }
        // Collected from the top of the stack downward, so reversing puts the earliest subtree
        // first.
        ts_subtree_array_reverse(&subtrees);
        ts_stack__add_slice(
          self,
          version,
          node,
          &subtrees
        );
      }

      if (should_stop) {
        if (!should_pop) {
          // No slice has taken this array, so it is disposed of here.
          ts_subtree_array_delete(self->subtree_pool, &iterator->subtrees);
        }
        array_erase(&self->iterators, i);
        // Erasing moves the next iterator into index i, which must be visited again. At 0 the
        // decrement wraps and the loop's increment brings it back to 0.
        i--, size--;
        continue;
      }

      // Link 0 comes last and is taken by the current iterator, because forks for the other links
      // copy that iterator before it moves. With three links, j = 1 and 2 fork along links 1 and
      // 2, and j = 3 advances along link 0.
      for (uint32_t j = 1; j <= node->link_count; j++) {
        StackIterator *next_iterator;
        StackLink link;
        if (j == node->link_count) {
          link = node->links[0];
          // Looked up by index again, since pushing the forks may have moved the array.
          next_iterator = &self->iterators.contents[i];
        } else {
          if (self->iterators.size >= MAX_ITERATOR_COUNT) continue;
          link = node->links[j];
          StackIterator current_iterator = self->iterators.contents[i];
          array_push(&self->iterators, current_iterator);
          next_iterator = array_back(&self->iterators);
          // The copied struct still shares its array with the current iterator; the fork needs one
          // of its own to append to.
          ts_subtree_array_copy(next_iterator->subtrees, &next_iterator->subtrees);
        }

        next_iterator->node = link.node;
        if (link.subtree.ptr) {
          if (include_subtrees) {
            array_push(&next_iterator->subtrees, link.subtree);
            // The link in the stack keeps its own reference, so the collected entry needs another.
            ts_subtree_retain(link.subtree);
          }

          // Extras travel along in the result without bringing the path nearer to its goal.
          if (!ts_subtree_extra(link.subtree)) {
            next_iterator->subtree_count++;
            if (!link.is_pending) {
              next_iterator->is_pending = false;
            }
          }
        } else {
          // A null link counts as one step and ends the pending run, yet adds nothing to the
          // subtrees.
          next_iterator->subtree_count++;
          next_iterator->is_pending = false;
        }
      }
    }
  }

  return self->slices;
}

// Leaves the base node with two references: the one from its creation, which the stack keeps, and
// the one that ts_stack_clear takes for the first head.
Stack *ts_stack_new(SubtreePool *subtree_pool) {
  Stack *self = ts_calloc(1, sizeof(Stack));

  array_init(&self->heads);
  array_init(&self->slices);
  array_init(&self->iterators);
  array_init(&self->node_pool);
  array_reserve(&self->heads, 4);
  array_reserve(&self->slices, 4);
  array_reserve(&self->iterators, 4);
  array_reserve(&self->node_pool, MAX_NODE_POOL_SIZE);

  self->subtree_pool = subtree_pool;
  self->base_node = stack_node_new(NULL, NULL_SUBTREE, false, 1, &self->node_pool);
  ts_stack_clear(self);

  return self;
}

void ts_stack_delete(Stack *self) {
  // Frees the list of slices only; the subtree arrays named in it belong to the callers that
  // received them.
  if (self->slices.contents)
    array_delete(&self->slices);
  if (self->iterators.contents)
    array_delete(&self->iterators);
  stack_node_release(self->base_node, &self->node_pool, self->subtree_pool);
  for (uint32_t i = 0; i < self->heads.size; i++) {
    stack_head_delete(&self->heads.contents[i], &self->node_pool, self->subtree_pool);
  }
  array_clear(&self->heads);
  // Has to follow the releases above, because those put nodes back into the pool.
  if (self->node_pool.contents) {
    for (uint32_t i = 0; i < self->node_pool.size; i++)
      ts_free(self->node_pool.contents[i]);
    array_delete(&self->node_pool);
  }
  array_delete(&self->heads);
  ts_free(self);
}

uint32_t ts_stack_version_count(const Stack *self) {
  return self->heads.size;
}

TSStateId ts_stack_state(const Stack *self, StackVersion version) {
  return array_get(&self->heads, version)->node->state;
}

Length ts_stack_position(const Stack *self, StackVersion version) {
  return array_get(&self->heads, version)->node->position;
}

// The token is borrowed: its reference stays with the head.
Subtree ts_stack_last_external_token(const Stack *self, StackVersion version) {
  return array_get(&self->heads, version)->last_external_token;
}

void ts_stack_set_last_external_token(Stack *self, StackVersion version, Subtree token) {
  StackHead *head = array_get(&self->heads, version);
  // Retained before the old token is released, so that setting the token already held cannot drop
  // its last reference.
  if (token.ptr) ts_subtree_retain(token);
  if (head->last_external_token.ptr) ts_subtree_release(self->subtree_pool, head->last_external_token);
  head->last_external_token = token;
}

// Adds a recovery charge that the node's own total does not hold, for a version that is paused or
// whose top is an error state pushed without a subtree. The stored cost is unchanged.
unsigned ts_stack_error_cost(const Stack *self, StackVersion version) {
  StackHead *head = array_get(&self->heads, version);
  unsigned result = head->node->error_cost;
  if (
    head->status == StackStatusPaused ||
    (head->node->state == ERROR_STATE && !head->node->links[0].subtree.ptr)) {
    result += ERROR_COST_PER_RECOVERY;
  }
  return result;
}

unsigned ts_stack_node_count_since_error(const Stack *self, StackVersion version) {
  StackHead *head = array_get(&self->heads, version);
  // After a pop the node can lie below the mark, and the unsigned subtraction would wrap. Lowering
  // the mark restarts the count: with mark 10 and node_count 7 the result is 0, and it is 2 once
  // node_count reaches 9. This writes to the head in spite of the const parameter.
  if (head->node->node_count < head->node_count_at_last_error) {
    head->node_count_at_last_error = head->node->node_count;
  }
  return head->node->node_count - head->node_count_at_last_error;
}

// Takes over the caller's reference to the subtree. The head's reference to its old node passes to
// the new node's link, so neither count changes.
void ts_stack_push(
  Stack *self,
  StackVersion version,
  Subtree subtree,
  bool pending,
  TSStateId state
) {
  StackHead *head = array_get(&self->heads, version);
  StackNode *new_node = stack_node_new(head->node, subtree, pending, state, &self->node_pool);
  // A push without a subtree marks an error, from which progress is then counted.
  if (!subtree.ptr) head->node_count_at_last_error = new_node->node_count;
  head->node = new_node;
}

// Ends a path as soon as it has the wanted count. A path that reaches the bottom earlier is
// discarded by stack__iter, not returned short.
inline StackAction pop_count_callback(void *payload, const StackIterator *iterator) {
  unsigned *goal_subtree_count = payload;
  if (iterator->subtree_count == *goal_subtree_count) {
    return StackActionPop | StackActionStop;
  } else {
    return StackActionNone;
  }
}

// Velmor: most pops walk a stretch of the stack that has a single path (no merged versions
// below the head). There the general iterator does nothing but bookkeeping, so this walk makes
// the one slice it would make, with the same subtrees, retains and new version, directly;
// anything else (a node with several links or none, a link without a subtree) goes the general
// way.
static bool ts_stack__pop_count_linear(Stack *self, StackVersion version, uint32_t count) {
  StackHead *head = array_get(&self->heads, version);
  StackNode *node = head->node;
  uint32_t seen = 0;
  uint32_t links = 0;
  // This first walk only checks, so a false result leaves heads, slices and counts untouched for
  // the general way.
  while (seen < count) {
    if (node->link_count != 1 || !node->links[0].subtree.ptr) return false;
    if (!ts_subtree_extra(node->links[0].subtree)) seen++;
    // Extras add to links but not to seen: popping 2 with one extra between them gives links = 3.
    links++;
    node = node->links[0].node;
  }

  array_clear(&self->slices);
  array_clear(&self->iterators);
  SubtreeArray subtrees = array_new();
  array_reserve(&subtrees, ts_subtree_alloc_size(count) / sizeof(Subtree));
  // The first reservation is sized for count alone, which extras can exceed.
  if (links > subtrees.capacity) array_reserve(&subtrees, links);
  subtrees.size = links;
  node = head->node;
  // Filling from the last slot backward while walking down gives the order that stack__iter gets
  // by reversing.
  for (uint32_t i = links; i > 0; i--) {
    Subtree subtree = node->links[0].subtree;
    ts_subtree_retain(subtree);
    subtrees.contents[i - 1] = subtree;
    node = node->links[0].node;
  }
  // The push inside may move the heads array, so head must not be used from here on.
  StackVersion new_version = ts_stack__add_version(self, version, node);
  StackSlice slice = {subtrees, new_version};
  array_push(&self->slices, slice);
  return true;
}

// Velmor: with a single version whose top `count` nodes belong to the stack alone (one link
// each, referenced once), a reduction needs no new version: the subtrees move out of the links
// into `subtrees` (their references with them), the popped nodes go back to the pool and the
// head points at the node below, whose reference the last popped link held. The head keeps
// its summary, external token and error count, as the version that the general pop makes and
// renumbers over it would. Returns false, having changed nothing, where that does not hold.
// Out of line: inlined into the reduction, it makes that too large to stay in the parser's
// step (0.7% more instructions of the parse).
__attribute__((noinline)) bool ts_stack_pop_count_in_place(Stack *self, StackVersion version, uint32_t count, SubtreeArray *subtrees) {
  if (self->heads.size != 1) return false;
  StackHead *head = array_get(&self->heads, version);
  if (head->status != StackStatusActive) return false;
  StackNode *node = head->node;
  uint32_t seen = 0;
  uint32_t links = 0;
  while (seen < count) {
    // A second reference would mean that something else still uses the node, so its subtree could
    // not be moved out. The base node is turned away here too, as it has no links.
    if (node->link_count != 1 || node->ref_count != 1 || !node->links[0].subtree.ptr) return false;
    if (!ts_subtree_extra(node->links[0].subtree)) seen++;
    links++;
    node = node->links[0].node;
  }

  *subtrees = (SubtreeArray) array_new();
  SubtreeArena *arena = self->subtree_pool->arena;
  if (arena) {
    // Velmor: the parent made of these children takes the array as its memory: from the
    // arena, sized for the node, so that making it never reallocates.
    uint32_t capacity = (ts_subtree_alloc_size(links) + sizeof(Subtree) - 1) / sizeof(Subtree);
    // The capacity is rounded up to whole elements: with 8-byte elements, a need of 100 bytes
    // gives (100 + 7) / 8 = 13.
    subtrees->contents = ts_subtree_arena_allocate(arena, capacity * sizeof(Subtree));
    subtrees->capacity = capacity;
  } else {
    array_reserve(subtrees, ts_subtree_alloc_size(count) / sizeof(Subtree));
    if (links > subtrees->capacity) array_reserve(subtrees, links);
  }
  subtrees->size = links;
  node = head->node;
  for (uint32_t i = links; i > 0; i--) {
    // Read before the node is pooled or freed.
    StackNode *below = node->links[0].node;
    // The link's reference becomes the array's. The node must therefore not go through
    // stack_node_release, which would release the subtree as well.
    subtrees->contents[i - 1] = node->links[0].subtree;
    if (self->node_pool.size < MAX_NODE_POOL_SIZE) {
      // Velmor: the pool is reserved at its full size when the stack is made, so the push
      // needs no growth check (kept for a pool that is not).
      if (self->node_pool.size < self->node_pool.capacity) {
        // The node enters the pool with its old link and a count of 1; stack_node_new overwrites
        // both.
        self->node_pool.contents[self->node_pool.size++] = node;
      } else {
        array_push(&self->node_pool, node);
      }
    } else {
      ts_free(node);
    }
    node = below;
  }
  // With a count of 0 no link was walked: the head keeps its node and subtrees is empty.
  head->node = node;
  return true;
}

// Leaves the given version in place and returns the popped subtrees with new versions below them.
// The linear walk either makes the whole result or changes nothing, so falling through to the
// general one is sound.
StackSliceArray ts_stack_pop_count(Stack *self, StackVersion version, uint32_t count) {
  if (ts_stack__pop_count_linear(self, version, count)) return self->slices;
  return stack__iter(self, version, pop_count_callback, &count, count);
}

// Looks no further than the first counted entry, which is popped if pending; otherwise the path is
// dropped and gives no slice.
inline StackAction pop_pending_callback(void *payload, const StackIterator *iterator) {
  (void)payload;
  if (iterator->subtree_count >= 1) {
    if (iterator->is_pending) {
      return StackActionPop | StackActionStop;
    } else {
      return StackActionStop;
    }
  } else {
    return StackActionNone;
  }
}

// Replaces the version instead of adding one: the first slice's new head is moved over the
// original, and the slice is given that number to match. With nothing pending on top the version
// stays as it is.
StackSliceArray ts_stack_pop_pending(Stack *self, StackVersion version) {
  StackSliceArray pop = stack__iter(self, version, pop_pending_callback, NULL, 0);
  if (pop.size > 0) {
    ts_stack_renumber_version(self, pop.contents[0].version, version);
    pop.contents[0].version = version;
  }
  return pop;
}

// Judges a path by the first subtree it collects. Once found_error is set, later paths are stopped
// even if they hold an error too, which keeps the single-slice assertion in ts_stack_pop_error
// true.
inline StackAction pop_error_callback(void *payload, const StackIterator *iterator) {
  if (iterator->subtrees.size > 0) {
    bool *found_error = payload;
    if (!*found_error && ts_subtree_is_error(iterator->subtrees.contents[0])) {
      *found_error = true;
      return StackActionPop | StackActionStop;
    } else {
      return StackActionStop;
    }
  } else {
    return StackActionNone;
  }
}

// Checks the direct links before walking, so a version with no error on top is left alone and
// yields an empty array. On success the version itself moves down, and the caller owns the
// returned subtrees.
SubtreeArray ts_stack_pop_error(Stack *self, StackVersion version) {
  StackNode *node = array_get(&self->heads, version)->node;
  for (unsigned i = 0; i < node->link_count; i++) {
    if (node->links[i].subtree.ptr && ts_subtree_is_error(node->links[i].subtree)) {
      bool found_error = false;
      StackSliceArray pop = stack__iter(self, version, pop_error_callback, &found_error, 1);
      if (pop.size > 0) {
        assert(pop.size == 1);
        ts_stack_renumber_version(self, pop.contents[0].version, version);
        return pop.contents[0].subtrees;
      }
      break;
    }
  }
  return (SubtreeArray) {.size = 0};
}

// Needs no Stop flag, as stack__iter ends a path by itself at a node without links.
inline StackAction pop_all_callback(void *payload, const StackIterator *iterator) {
  (void)payload;
  return iterator->node->link_count == 0 ? StackActionPop : StackActionNone;
}

// Paths end at base_node, the one node made without a predecessor, so all slices share a single
// new version.
StackSliceArray ts_stack_pop_all(Stack *self, StackVersion version) {
  return stack__iter(self, version, pop_all_callback, NULL, 0);
}

typedef struct {
  StackSummary *summary;
  unsigned max_depth;
} SummarizeStackSession;

// Records each state once per depth, depth being the number of counted entries above the node: 0
// for the top node. It never pops, so the walk makes no versions.
inline StackAction summarize_stack_callback(void *payload, const StackIterator *iterator) {
  SummarizeStackSession *session = payload;
  TSStateId state = iterator->node->state;
  unsigned depth = iterator->subtree_count;
  // The limit is inclusive: with max_depth 2, depths 0 to 2 are recorded and a path ends on
  // reaching 3.
  if (depth > session->max_depth) return StackActionStop;
  for (unsigned i = session->summary->size - 1; i + 1 > 0; i--) {
    StackSummaryEntry entry = session->summary->contents[i];
    if (entry.depth < depth) break;
    // A repeated state is not recorded again, but the path goes on, since what lies below it may
    // differ.
    if (entry.depth == depth && entry.state == state) return StackActionNone;
  }
  array_push(session->summary, ((StackSummaryEntry) {
    .position = iterator->node->position,
    .depth = depth,
    .state = state,
  }));
  return StackActionNone;
}

void ts_stack_record_summary(Stack *self, StackVersion version, unsigned max_depth) {
  SummarizeStackSession session = {
    .summary = ts_malloc(sizeof(StackSummary)),
    .max_depth = max_depth
  };
  array_init(session.summary);
  // The goal of -1 keeps the walk from collecting and retaining subtrees that a summary does not
  // need.
  stack__iter(self, version, summarize_stack_callback, &session, -1);
  StackHead *head = &self->heads.contents[version];
  // A head owns a single summary, so an earlier one is freed before it is replaced.
  if (head->summary) {
    array_delete(head->summary);
    ts_free(head->summary);
  }
  head->summary = session.summary;
}

// Null if none was recorded for the version. The head keeps ownership, so the pointer is good only
// until the summary is replaced or the head deleted.
StackSummary *ts_stack_get_summary(Stack *self, StackVersion version) {
  return array_get(&self->heads, version)->summary;
}

int ts_stack_dynamic_precedence(Stack *self, StackVersion version) {
  return array_get(&self->heads, version)->node->dynamic_precedence;
}

// Tells whether any text lies on the stack since the error. It follows link 0 only and passes over
// empty, error-free subtrees above the error mark. The first subtree with bytes gives true; a null
// link, an empty subtree with an error cost, or reaching the mark gives false.
bool ts_stack_has_advanced_since_error(const Stack *self, StackVersion version) {
  const StackHead *head = array_get(&self->heads, version);
  const StackNode *node = head->node;
  if (node->error_cost == 0) return true;
  while (node) {
    if (node->link_count > 0) {
      Subtree subtree = node->links[0].subtree;
      if (subtree.ptr) {
        if (ts_subtree_total_bytes(subtree) > 0) {
          return true;
        } else if (
          node->node_count > head->node_count_at_last_error &&
          ts_subtree_error_cost(subtree) == 0
        ) {
          node = node->links[0].node;
          continue;
        }
      }
    }
    break;
  }
  return false;
}

// Higher versions move down by one: removing 1 from 0, 1, 2 turns version 2 into 1, so callers
// must adjust the numbers they hold.
void ts_stack_remove_version(Stack *self, StackVersion version) {
  stack_head_delete(array_get(&self->heads, version), &self->node_pool, self->subtree_pool);
  array_erase(&self->heads, version);
}

// Moves v1 into the place of v2, whose old content is dropped. v2 has to be the lower number, so
// that erasing v1 does not shift it.
void ts_stack_renumber_version(Stack *self, StackVersion v1, StackVersion v2) {
  if (v1 == v2) return;
  assert(v2 < v1);
  assert((uint32_t)v1 < self->heads.size);
  StackHead *source_head = &self->heads.contents[v1];
  StackHead *target_head = &self->heads.contents[v2];
  // The old summary survives if the replacement has none. Clearing the pointer keeps the deletion
  // below from freeing it.
  if (target_head->summary && !source_head->summary) {
    source_head->summary = target_head->summary;
    target_head->summary = NULL;
  }
  stack_head_delete(target_head, &self->node_pool, self->subtree_pool);
  *target_head = *source_head;
  // The references now belong to the copy at v2, so this entry is erased without
  // stack_head_delete.
  array_erase(&self->heads, v1);
}

// Whole heads trade places with all they own, so no reference count changes.
void ts_stack_swap_versions(Stack *self, StackVersion v1, StackVersion v2) {
  StackHead temporary_head = self->heads.contents[v1];
  self->heads.contents[v1] = self->heads.contents[v2];
  self->heads.contents[v2] = temporary_head;
}

StackVersion ts_stack_copy_version(Stack *self, StackVersion version) {
  assert(version < self->heads.size);
  array_push(&self->heads, self->heads.contents[version]);
  StackHead *head = array_back(&self->heads);
  stack_node_retain(head->node);
  if (head->last_external_token.ptr) ts_subtree_retain(head->last_external_token);
  // A summary has one owner; a shared pointer would be freed twice.
  head->summary = NULL;
  return self->heads.size - 1;
}

// Folds version2 into version1 by adding its links to version1's top node. On success version2 is
// gone and the versions above it move down by one; on failure nothing has changed.
bool ts_stack_merge(Stack *self, StackVersion version1, StackVersion version2) {
  if (!ts_stack_can_merge(self, version1, version2)) return false;
  StackHead *head1 = &self->heads.contents[version1];
  StackHead *head2 = &self->heads.contents[version2];
  for (uint32_t i = 0; i < head2->node->link_count; i++) {
    stack_node_add_link(head1->node, head2->node->links[i], self->subtree_pool);
  }
  // Added links can raise node_count, so the mark is moved along to keep the count since the error
  // at 0.
  if (head1->node->state == ERROR_STATE) {
    head1->node_count_at_last_error = head1->node->node_count;
  }
  ts_stack_remove_version(self, version2);
  return true;
}

// The tops must be interchangeable in state, byte position and error cost. The scanner states must
// agree as well, because the merged version keeps only one external token.
bool ts_stack_can_merge(Stack *self, StackVersion version1, StackVersion version2) {
  StackHead *head1 = &self->heads.contents[version1];
  StackHead *head2 = &self->heads.contents[version2];
  return
    head1->status == StackStatusActive &&
    head2->status == StackStatusActive &&
    head1->node->state == head2->node->state &&
    head1->node->position.bytes == head2->node->position.bytes &&
    head1->node->error_cost == head2->node->error_cost &&
    ts_subtree_external_scanner_state_eq(head1->last_external_token, head2->last_external_token);
}

// Only sets the status; the version keeps its number and its nodes until it is removed.
void ts_stack_halt(Stack *self, StackVersion version) {
  array_get(&self->heads, version)->status = StackStatusHalted;
}

// Stores the lookahead without retaining it, so the caller's reference passes to the head. The
// mark moves to the present node_count, which starts the count since the error at 0.
void ts_stack_pause(Stack *self, StackVersion version, Subtree lookahead) {
  StackHead *head = array_get(&self->heads, version);
  head->status = StackStatusPaused;
  head->lookahead_when_paused = lookahead;
  head->node_count_at_last_error = head->node->node_count;
}

bool ts_stack_is_active(const Stack *self, StackVersion version) {
  return array_get(&self->heads, version)->status == StackStatusActive;
}

bool ts_stack_is_halted(const Stack *self, StackVersion version) {
  return array_get(&self->heads, version)->status == StackStatusHalted;
}

bool ts_stack_is_paused(const Stack *self, StackVersion version) {
  return array_get(&self->heads, version)->status == StackStatusPaused;
}

// Valid only for a paused version. The lookahead's reference passes to the caller, and the field
// is cleared so that stack_head_delete cannot release it again.
Subtree ts_stack_resume(Stack *self, StackVersion version) {
  StackHead *head = array_get(&self->heads, version);
  assert(head->status == StackStatusPaused);
  Subtree result = head->lookahead_when_paused;
  head->status = StackStatusActive;
  head->lookahead_when_paused = NULL_SUBTREE;
  return result;
}

// Ends with version 0 alone, active at the base node. The reference taken first is for that new
// head.
void ts_stack_clear(Stack *self) {
  stack_node_retain(self->base_node);
  for (uint32_t i = 0; i < self->heads.size; i++) {
    stack_head_delete(&self->heads.contents[i], &self->node_pool, self->subtree_pool);
  }
  array_clear(&self->heads);
  array_push(&self->heads, ((StackHead) {
    .node = self->base_node,
    .status = StackStatusActive,
    .last_external_token = NULL_SUBTREE,
    .lookahead_when_paused = NULL_SUBTREE,
  }));
}

// Writes the versions that are not halted as a DOT graph, to stderr if no file is given. It uses
// the iterators array as its list of work, so it must not run during stack__iter.
bool ts_stack_print_dot_graph(Stack *self, const TSLanguage *language, FILE *f) {
  array_reserve(&self->iterators, 32);
  if (!f) f = stderr;

  fprintf(f, "digraph stack {\n");
  fprintf(f, "rankdir=\"RL\";\n");
  fprintf(f, "edge [arrowhead=none]\n");

  Array(StackNode *) visited_nodes = array_new();

  array_clear(&self->iterators);
  for (uint32_t i = 0; i < self->heads.size; i++) {
    StackHead *head = &self->heads.contents[i];
    if (head->status == StackStatusHalted) continue;

    fprintf(f, "node_head_%u [shape=none, label=\"\"]\n", i);
    fprintf(f, "node_head_%u -> node_%p [", i, (void *)head->node);

    if (head->status == StackStatusPaused) {
      fprintf(f, "color=red ");
    }
    fprintf(f,
      "label=%u, fontcolor=blue, weight=10000, labeltooltip=\"node_count: %u\nerror_cost: %u",
      i,
      ts_stack_node_count_since_error(self, i),
      ts_stack_error_cost(self, i)
    );

    if (head->summary) {
      fprintf(f, "\nsummary:");
      for (uint32_t j = 0; j < head->summary->size; j++) fprintf(f, " %u", head->summary->contents[j].state);
    }

    if (head->last_external_token.ptr) {
      const ExternalScannerState *state = &head->last_external_token.ptr->external_scanner_state;
      const char *data = ts_external_scanner_state_data(state);
      fprintf(f, "\nexternal_scanner_state:");
      for (uint32_t j = 0; j < state->length; j++) fprintf(f, " %2X", data[j]);
    }

    fprintf(f, "\"]\n");
    array_push(&self->iterators, ((StackIterator) {
      .node = head->node
    }));
  }

  bool all_iterators_done = false;
  while (!all_iterators_done) {
    all_iterators_done = true;

    for (uint32_t i = 0; i < self->iterators.size; i++) {
      // Taken by value, because the pushes below may move the array.
      StackIterator iterator = self->iterators.contents[i];
      StackNode *node = iterator.node;

      // Shared nodes are reached along several paths. Skipping those already drawn prints each
      // node once, and a pass that finds nothing new ends the outer loop.
      for (uint32_t j = 0; j < visited_nodes.size; j++) {
        if (visited_nodes.contents[j] == node) {
          node = NULL;
          break;
        }
      }

      if (!node) continue;
      all_iterators_done = false;

      fprintf(f, "node_%p [", (void *)node);
      if (node->state == ERROR_STATE) {
        fprintf(f, "label=\"?\"");
      } else if (
        node->link_count == 1 &&
        node->links[0].subtree.ptr &&
        ts_subtree_extra(node->links[0].subtree)
      ) {
        fprintf(f, "shape=point margin=0 label=\"\"");
      } else {
        fprintf(f, "label=\"%d\"", node->state);
      }

      // The row is printed from 1 but the column from 0: row 4, column 2 appears as 5,2.
      fprintf(
        f,
        " tooltip=\"position: %u,%u\nnode_count:%u\nerror_cost: %u\ndynamic_precedence: %d\"];\n",
        node->position.extent.row + 1,
        node->position.extent.column,
        node->node_count,
        node->error_cost,
        node->dynamic_precedence
      );

      for (int j = 0; j < node->link_count; j++) {
        StackLink link = node->links[j];
        fprintf(f, "node_%p -> node_%p [", (void *)node, (void *)link.node);
        if (link.is_pending) fprintf(f, "style=dashed ");
        if (link.subtree.ptr && ts_subtree_extra(link.subtree)) fprintf(f, "fontcolor=gray ");

        if (!link.subtree.ptr) {
          fprintf(f, "color=red");
        } else {
          fprintf(f, "label=\"");
          // Quotes set visible but unnamed symbols apart from named ones.
          bool quoted = ts_subtree_visible(link.subtree) && !ts_subtree_named(link.subtree);
          if (quoted) fprintf(f, "'");
          ts_language_write_symbol_as_dot_string(language, f, ts_subtree_symbol(link.subtree));
          if (quoted) fprintf(f, "'");
          fprintf(f, "\"");
          fprintf(
            f,
            "labeltooltip=\"error_cost: %u\ndynamic_precedence: %u\"",
            ts_subtree_error_cost(link.subtree),
            ts_subtree_dynamic_precedence(link.subtree)
          );
        }

        fprintf(f, "];\n");

        StackIterator *next_iterator;
        // The first link moves the current iterator on, while the others append copies. The inner
        // loop rereads the size, so it gets to those in the same pass.
        if (j == 0) {
          next_iterator = &self->iterators.contents[i];
        } else {
          array_push(&self->iterators, iterator);
          next_iterator = array_back(&self->iterators);
        }
        next_iterator->node = link.node;
      }

      array_push(&visited_nodes, node);
    }
  }

  fprintf(f, "}\n");

  array_delete(&visited_nodes);
  return true;
}

#undef inline
