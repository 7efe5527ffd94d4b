/*
 * Ties a root subtree to its language, a private copy of the included ranges and an optional arena
 * reference. Copying shares the nodes and takes one more reference on root and arena; deleting
 * gives both back. An edit shifts the ranges first and then swaps in a new root, while comparing
 * two trees runs a cursor over each.
 */
#include "tree_sitter/api.h"
#include "./array.h"
#include "./get_changed_ranges.h"
#include "./length.h"
#include "./subtree.h"
#include "./tree_cursor.h"
#include "./tree.h"

// Takes over the caller's reference to the root: nothing is retained here, yet ts_tree_delete
// releases it. The ranges are copied, so the caller keeps its own array.
TSTree *ts_tree_new(
  Subtree root, const TSLanguage *language,
  const TSRange *included_ranges, unsigned included_range_count
) {
  TSTree *result = ts_malloc(sizeof(TSTree));
  result->root = root;
  result->language = language;
  result->included_ranges = ts_calloc(included_range_count, sizeof(TSRange));
  memcpy(result->included_ranges, included_ranges, included_range_count * sizeof(TSRange));
  result->included_range_count = included_range_count;
  // A caller that sets the arena afterwards must bring a reference along, since ts_tree_delete
  // releases one.
  result->arena = NULL;
  return result;
}

TSTree *ts_tree_copy(const TSTree *self) {
  ts_subtree_retain(self->root);
  TSTree *result = ts_tree_new(self->root, self->language, self->included_ranges, self->included_range_count);
  ts_subtree_arena_retain(self->arena);
  result->arena = self->arena;
  return result;
}

void ts_tree_delete(TSTree *self) {
  if (!self) return;

  // Velmor: a tree whose nodes below the root lie in an arena held by this tree alone, owning
  // nothing beside it, goes with the arena's blocks: releasing it node by node would free nothing.
  if (!ts_subtree_release_arena_tree(self->arena, self->root)) {
    SubtreePool pool = ts_subtree_pool_new(0);
    ts_subtree_release(&pool, self->root);
    ts_subtree_pool_delete(&pool);
  }
  // Comes after the nodes are released, because that walk may still read nodes lying in the
  // arena's blocks.
  ts_subtree_arena_release(self->arena);
  ts_free(self->included_ranges);
  ts_free(self);
}

// The node points at the root field inside the TSTree, so it must not outlive the tree. It starts
// after the root's padding.
TSNode ts_tree_root_node(const TSTree *self) {
  return ts_node_new(self, &self->root, ts_subtree_padding(self->root), 0);
}

TSNode ts_tree_root_node_with_offset(
  const TSTree *self,
  uint32_t offset_bytes,
  TSPoint offset_extent
) {
  Length offset = {offset_bytes, offset_extent};
  return ts_node_new(self, &self->root, length_add(offset, ts_subtree_padding(self->root)), 0);
}

const TSLanguage *ts_tree_language(const TSTree *self) {
  return self->language;
}

void ts_tree_edit(TSTree *self, const TSInputEdit *edit) {
  // Velmor: an edit may put nodes made outside the arena under the arena's nodes.
  ts_subtree_arena_set_self_contained(self->arena, false);
  // With an old end of 10 and a new end of 15, a range 12..20 becomes 17..25, 8..20 becomes 8..25,
  // and one ending at 9 stays.
  for (unsigned i = 0; i < self->included_range_count; i++) {
    TSRange *range = &self->included_ranges[i];
    if (range->end_byte >= edit->old_end_byte) {
      // UINT32_MAX marks an open end, which stays open instead of being shifted.
      if (range->end_byte != UINT32_MAX) {
        range->end_byte = edit->new_end_byte + (range->end_byte - edit->old_end_byte);
        range->end_point = point_add(
          edit->new_end_point,
          point_sub(range->end_point, edit->old_end_point)
        );
        // A sum below one of its addends has wrapped around: 10 + 4294967290 gives 4, so the end
        // is pinned to the maximum.
        if (range->end_byte < edit->new_end_byte) {
          range->end_byte = UINT32_MAX;
          range->end_point = POINT_MAX;
        }
      }
      if (range->start_byte >= edit->old_end_byte) {
        range->start_byte = edit->new_end_byte + (range->start_byte - edit->old_end_byte);
        range->start_point = point_add(
          edit->new_end_point,
          point_sub(range->start_point, edit->old_end_point)
        );
        if (range->start_byte < edit->new_end_byte) {
          range->start_byte = UINT32_MAX;
          range->start_point = POINT_MAX;
        }
      }
    }
  }

  SubtreePool pool = ts_subtree_pool_new(0);
  self->root = ts_subtree_edit(self->root, edit, &pool);
  ts_subtree_pool_delete(&pool);
}

TSRange *ts_tree_get_changed_ranges(const TSTree *self, const TSTree *other, uint32_t *count) {
  TreeCursor cursor1 = {NULL, array_new()};
  TreeCursor cursor2 = {NULL, array_new()};
  ts_tree_cursor_init(&cursor1, ts_tree_root_node(self));
  ts_tree_cursor_init(&cursor2, ts_tree_root_node(other));

  // Differences between the two sets of included ranges are worked out first, as the subtree
  // comparison takes them as input.
  TSRangeArray included_range_differences = array_new();
  ts_range_array_get_changed_ranges(
    self->included_ranges, self->included_range_count,
    other->included_ranges, other->included_range_count,
    &included_range_differences
  );

  TSRange *result;
  *count = ts_subtree_get_changed_ranges(
    &self->root, &other->root, &cursor1, &cursor2,
    self->language, &included_range_differences, &result
  );

  array_delete(&included_range_differences);
  array_delete(&cursor1.stack);
  array_delete(&cursor2.stack);
  return result;
}

void ts_tree_print_dot_graph(const TSTree *self, FILE *file) {
  ts_subtree_print_dot_graph(self->root, self->language, file);
}
