/*
 * Navigates a syntax tree through small node values made of a start position, an alias and a
 * pointer to where the subtree is stored. Subtrees hold sizes and paddings, not positions, so
 * positions are added up while walking down from a node whose position is known. Nodes keep no
 * link upwards: the parent search descends from the root, and the sibling searches start from its
 * result. Child lookups pass through hidden subtrees as if their children belonged to the visible
 * node above, and the bulk walks do so for all children at once with a stack of levels. Nodes
 * borrow from their tree, which has to outlive them.
 */
#include <stdbool.h>
#include "./subtree.h"
#include "./tree.h"
#include "./language.h"

// Cursor over one subtree's direct children, hidden ones included. After a step, position is the
// end of the child just returned, and callers read it as such. structural_child_index leaves out
// extras, because alias sequences and field maps are indexed that way.
typedef struct {
  Subtree parent;
  const TSTree *tree;
  Length position;
  uint32_t child_index;
  uint32_t structural_child_index;
  const TSSymbol *alias_sequence;
} NodeChildIterator;

// TSNode - constructors

TSNode ts_node_new(
  const TSTree *tree,
  const Subtree *subtree,
  Length position,
  TSSymbol alias
) {
  return (TSNode) {
    {position.bytes, position.extent.row, position.extent.column, alias},
    subtree,
    tree,
  };
}

// A null node has a null id, which ts_node__subtree would dereference, so test with
// ts_node_is_null before calling an accessor that reads the subtree.
static inline TSNode ts_node__null(void) {
  return ts_node_new(NULL, NULL, length_zero(), 0);
}

// TSNode - accessors

uint32_t ts_node_start_byte(TSNode self) {
  return self.context[0];
}

TSPoint ts_node_start_point(TSNode self) {
  return (TSPoint) {self.context[1], self.context[2]};
}

static inline uint32_t ts_node__alias(const TSNode *self) {
  return self->context[3];
}

static inline Subtree ts_node__subtree(TSNode self) {
  return *(const Subtree *)self.id;
}

// NodeChildIterator

static inline NodeChildIterator ts_node_iterate_children(const TSNode *node) {
  Subtree subtree = ts_node__subtree(*node);
  // The childless case is settled before production_id is read: a small leaf may be stored inline
  // in the Subtree value, where ptr is no pointer. The null parent makes
  // ts_node_child_iterator_next return false at once.
  if (ts_subtree_child_count(subtree) == 0) {
    return (NodeChildIterator) {NULL_SUBTREE, node->tree, length_zero(), 0, 0, NULL};
  }
  const TSSymbol *alias_sequence = ts_language_alias_sequence(
    node->tree->language,
    subtree.ptr->production_id
  );
  return (NodeChildIterator) {
    .tree = node->tree,
    .parent = subtree,
    .position = {ts_node_start_byte(*node), ts_node_start_point(*node)},
    .child_index = 0,
    .structural_child_index = 0,
    .alias_sequence = alias_sequence,
  };
}

// Reads through parent.ptr, so ts_node_child_iterator_next checks for the null parent first.
static inline bool ts_node_child_iterator_done(NodeChildIterator *self) {
  return self->child_index == self->parent.ptr->child_count;
}

static inline bool ts_node_child_iterator_next(
  NodeChildIterator *self,
  TSNode *result
) {
  if (!self->parent.ptr || ts_node_child_iterator_done(self)) return false;
  const Subtree *child = &ts_subtree_children(self->parent)[self->child_index];
  TSSymbol alias_symbol = 0;
  // Extras such as comments have no place in the production, so they take neither an alias nor a
  // structural index.
  if (!ts_subtree_extra(*child)) {
    if (self->alias_sequence) {
      alias_symbol = self->alias_sequence[self->structural_child_index];
    }
    self->structural_child_index++;
  }
  // A node's position already lies after its leading padding, which is also its first child's
  // padding, so that is not added again. For a node at byte 10 whose children have sizes 3 and 2,
  // with padding 1 before the second, the children span 10 to 13 and 14 to 16.
  if (self->child_index > 0) {
    self->position = length_add(self->position, ts_subtree_padding(*child));
  }
  *result = ts_node_new(
    self->tree,
    child,
    self->position,
    alias_symbol
  );
  self->position = length_add(self->position, ts_subtree_size(*child));
  self->child_index++;
  return true;
}

// TSNode - private

static inline bool ts_node__is_relevant(TSNode self, bool include_anonymous) {
  Subtree tree = ts_node__subtree(self);
  // An alias makes a subtree that is hidden by itself count as visible. When only named nodes are
  // wanted, the alias alone decides, since the subtree's own named flag describes the symbol being
  // replaced.
  if (include_anonymous) {
    return ts_subtree_visible(tree) || ts_node__alias(&self);
  } else {
    TSSymbol alias = ts_node__alias(&self);
    if (alias) {
      return ts_language_symbol_metadata(self.tree->language, alias).named;
    } else {
      return ts_subtree_visible(tree) && ts_subtree_named(tree);
    }
  }
}

// The stored counts already include visible descendants reached through hidden children, so a
// caller can skip or enter a hidden child without walking it first.
static inline uint32_t ts_node__relevant_child_count(
  TSNode self,
  bool include_anonymous
) {
  Subtree tree = ts_node__subtree(self);
  if (ts_subtree_child_count(tree) > 0) {
    if (include_anonymous) {
      return tree.ptr->visible_child_count;
    } else {
      return tree.ptr->named_child_count;
    }
  } else {
    return 0;
  }
}

// Finds the nth relevant child, counting through hidden ones. Say index 3 is asked of a visible
// child followed by two hidden ones holding two relevant nodes each: the visible child is 0, the
// first hidden one covers 1 and 2, and the search enters the second with child_index 3 - 3 = 0.
static inline TSNode ts_node__child(
  TSNode self,
  uint32_t child_index,
  bool include_anonymous
) {
  TSNode result = self;
  bool did_descend = true;

  while (did_descend) {
    did_descend = false;

    TSNode child;
    uint32_t index = 0;
    NodeChildIterator iterator = ts_node_iterate_children(&result);
    while (ts_node_child_iterator_next(&iterator, &child)) {
      if (ts_node__is_relevant(child, include_anonymous)) {
        if (index == child_index) {
          return child;
        }
        index++;
      } else {
        uint32_t grandchild_index = child_index - index;
        uint32_t grandchild_count = ts_node__relevant_child_count(child, include_anonymous);
        if (grandchild_index < grandchild_count) {
          did_descend = true;
          result = child;
          child_index = grandchild_index;
          break;
        }
        index += grandchild_count;
      }
    }
  }

  return ts_node__null();
}

// Tells whether other lies at the very end of self with only empty subtrees after it. Scans from
// the right and stops at the first child that occupies bytes, padding included.
static bool ts_subtree_has_trailing_empty_descendant(
  Subtree self,
  Subtree other
) {
  // The unsigned index is allowed to wrap: with no children i starts at the maximum value, i + 1
  // is 0 and the loop doesn't run; after child 0 it ends the same way.
  for (unsigned i = ts_subtree_child_count(self) - 1; i + 1 > 0; i--) {
    Subtree child = ts_subtree_children(self)[i];
    if (ts_subtree_total_bytes(child) > 0) break;
    if (child.ptr == other.ptr || ts_subtree_has_trailing_empty_descendant(child, other)) {
      return true;
    }
  }
  return false;
}

// Works down from the parent towards self, noting at each level the last child before it that is
// relevant or holds relevant nodes. If that child is hidden, the search moves into it to find its
// last relevant node.
static inline TSNode ts_node__prev_sibling(TSNode self, bool include_anonymous) {
  Subtree self_subtree = ts_node__subtree(self);
  bool self_is_empty = ts_subtree_total_bytes(self_subtree) == 0;
  uint32_t target_end_byte = ts_node_end_byte(self);

  TSNode node = ts_node_parent(self);
  // Best candidate from the levels above, used when self comes first inside a hidden subtree and
  // so has nothing before it there.
  TSNode earlier_node = ts_node__null();
  bool earlier_node_is_relevant = false;

  while (!ts_node_is_null(node)) {
    TSNode earlier_child = ts_node__null();
    bool earlier_child_is_relevant = false;
    bool found_child_containing_target = false;

    TSNode child;
    NodeChildIterator iterator = ts_node_iterate_children(&node);
    while (ts_node_child_iterator_next(&iterator, &child)) {
      if (child.id == self.id) break;
      if (iterator.position.bytes > target_end_byte) {
        found_child_containing_target = true;
        break;
      }

      // A child ending exactly where self ends contains it if self takes up bytes. An empty self
      // could equally come right after that child, so the child's trailing empty descendants are
      // searched for it.
      if (iterator.position.bytes == target_end_byte &&
          (!self_is_empty ||
           ts_subtree_has_trailing_empty_descendant(ts_node__subtree(child), self_subtree))) {
        found_child_containing_target = true;
        break;
      }

      if (ts_node__is_relevant(child, include_anonymous)) {
        earlier_child = child;
        earlier_child_is_relevant = true;
      } else if (ts_node__relevant_child_count(child, include_anonymous) > 0) {
        earlier_child = child;
        earlier_child_is_relevant = false;
      }
    }

    if (found_child_containing_target) {
      if (!ts_node_is_null(earlier_child)) {
        earlier_node = earlier_child;
        earlier_node_is_relevant = earlier_child_is_relevant;
      }
      node = child;
    } else if (earlier_child_is_relevant) {
      return earlier_child;
    } else if (!ts_node_is_null(earlier_child)) {
      node = earlier_child;
    } else if (earlier_node_is_relevant) {
      return earlier_node;
    } else {
      // Either a hidden candidate to search next, or null, which ends the loop.
      node = earlier_node;
    }
  }

  return ts_node__null();
}

// Mirror image of ts_node__prev_sibling: follows the children around self downwards and keeps the
// nearest candidate after it. One pass finds both, as the loop goes on past the containing child
// to the first later one that is relevant or holds relevant nodes.
static inline TSNode ts_node__next_sibling(TSNode self, bool include_anonymous) {
  uint32_t target_end_byte = ts_node_end_byte(self);

  TSNode node = ts_node_parent(self);
  TSNode later_node = ts_node__null();
  bool later_node_is_relevant = false;

  while (!ts_node_is_null(node)) {
    TSNode later_child = ts_node__null();
    bool later_child_is_relevant = false;
    TSNode child_containing_target = ts_node__null();

    TSNode child;
    NodeChildIterator iterator = ts_node_iterate_children(&node);
    while (ts_node_child_iterator_next(&iterator, &child)) {
      if (iterator.position.bytes < target_end_byte) continue;
      // This child reaches self's end and starts no later than self, so it is taken to contain
      // self unless it is self.
      if (ts_node_start_byte(child) <= ts_node_start_byte(self)) {
        if (ts_node__subtree(child).ptr != ts_node__subtree(self).ptr) {
          child_containing_target = child;
        }
      } else if (ts_node__is_relevant(child, include_anonymous)) {
        later_child = child;
        later_child_is_relevant = true;
        break;
      } else if (ts_node__relevant_child_count(child, include_anonymous) > 0) {
        later_child = child;
        later_child_is_relevant = false;
        break;
      }
    }

    if (!ts_node_is_null(child_containing_target)) {
      if (!ts_node_is_null(later_child)) {
        later_node = later_child;
        later_node_is_relevant = later_child_is_relevant;
      }
      node = child_containing_target;
    } else if (later_child_is_relevant) {
      return later_child;
    } else if (!ts_node_is_null(later_child)) {
      // The candidate is hidden, so the next round searches its children for the first relevant
      // one.
      node = later_child;
    } else if (later_node_is_relevant) {
      return later_node;
    } else {
      node = later_node;
    }
  }

  return ts_node__null();
}

// Finds the first relevant child that ends after goal. It may also start after goal, when goal
// falls in the padding between children. Hidden children with visible ones are entered on the way.
static inline TSNode ts_node__first_child_for_byte(
  TSNode self,
  uint32_t goal,
  bool include_anonymous
) {
  TSNode node = self;
  bool did_descend = true;

  while (did_descend) {
    did_descend = false;

    TSNode child;
    NodeChildIterator iterator = ts_node_iterate_children(&node);
    while (ts_node_child_iterator_next(&iterator, &child)) {
      if (ts_node_end_byte(child) > goal) {
        if (ts_node__is_relevant(child, include_anonymous)) {
          return child;
        } else if (ts_node_child_count(child) > 0) {
          did_descend = true;
          node = child;
          break;
        }
      }
    }
  }

  return ts_node__null();
}

// Each round enters the first child that covers the range, hidden or not, and remembers the last
// relevant one passed. When no child covers the range the descent ends, and the result is that
// remembered node, or self if there was none.
static inline TSNode ts_node__descendant_for_byte_range(
  TSNode self,
  uint32_t range_start,
  uint32_t range_end,
  bool include_anonymous
) {
  TSNode node = self;
  TSNode last_visible_node = self;

  bool did_descend = true;
  while (did_descend) {
    did_descend = false;

    TSNode child;
    NodeChildIterator iterator = ts_node_iterate_children(&node);
    while (ts_node_child_iterator_next(&iterator, &child)) {
      uint32_t node_end = iterator.position.bytes;

      // The end of this node must extend far enough forward to touch
      // the end of the range and exceed the start of the range.
      if (node_end < range_end) continue;
      // With children at 0 to 4 and 4 to 8, the empty range 4 to 4 goes to the second, as the
      // first doesn't reach past 4. The range 2 to 6 fits neither: the first ends too early, the
      // second starts too late, and last_visible_node stays as it was.
      if (node_end <= range_start) continue;

      // The start of this node must extend far enough backward to
      // touch the start of the range.
      if (range_start < ts_node_start_byte(child)) break;

      node = child;
      if (ts_node__is_relevant(node, include_anonymous)) {
        last_visible_node = node;
      }
      did_descend = true;
      break;
    }
  }

  return last_visible_node;
}

// Same descent as ts_node__descendant_for_byte_range, with row and column positions compared in
// place of byte offsets.
static inline TSNode ts_node__descendant_for_point_range(
  TSNode self,
  TSPoint range_start,
  TSPoint range_end,
  bool include_anonymous
) {
  TSNode node = self;
  TSNode last_visible_node = self;

  bool did_descend = true;
  while (did_descend) {
    did_descend = false;

    TSNode child;
    NodeChildIterator iterator = ts_node_iterate_children(&node);
    while (ts_node_child_iterator_next(&iterator, &child)) {
      TSPoint node_end = iterator.position.extent;

      // The end of this node must extend far enough forward to touch
      // the end of the range and exceed the start of the range.
      if (point_lt(node_end, range_end)) continue;
      if (point_lte(node_end, range_start)) continue;

      // The start of this node must extend far enough backward to
      // touch the start of the range.
      if (point_lt(range_start, ts_node_start_point(child))) break;

      node = child;
      if (ts_node__is_relevant(node, include_anonymous)) {
        last_visible_node = node;
      }
      did_descend = true;
      break;
    }
  }

  return last_visible_node;
}

// TSNode - public

uint32_t ts_node_end_byte(TSNode self) {
  // The start lies after the padding, so adding the size, which leaves padding out, leads straight
  // to the end.
  return ts_node_start_byte(self) + ts_subtree_size(ts_node__subtree(self)).bytes;
}

TSPoint ts_node_end_point(TSNode self) {
  return point_add(ts_node_start_point(self), ts_subtree_size(ts_node__subtree(self)).extent);
}

// The alias given by the parent takes precedence over the subtree's own symbol. The result is then
// mapped to its public symbol, a step that ts_node_type leaves out.
TSSymbol ts_node_symbol(TSNode self) {
  TSSymbol symbol = ts_node__alias(&self);
  if (!symbol) symbol = ts_subtree_symbol(ts_node__subtree(self));
  return ts_language_public_symbol(self.tree->language, symbol);
}

const char *ts_node_type(TSNode self) {
  TSSymbol symbol = ts_node__alias(&self);
  if (!symbol) symbol = ts_subtree_symbol(ts_node__subtree(self));
  return ts_language_symbol_name(self.tree->language, symbol);
}

char *ts_node_string(TSNode self) {
  return ts_subtree_string(ts_node__subtree(self), self.tree->language, false);
}

// Compares where the subtree is stored, not what it contains, so two nodes with the same text in
// different places differ. Positions are not compared either: a node still equals its copy after
// ts_node_edit.
bool ts_node_eq(TSNode self, TSNode other) {
  return self.tree == other.tree && self.id == other.id;
}

bool ts_node_is_null(TSNode self) {
  return self.id == 0;
}

bool ts_node_is_extra(TSNode self) {
  return ts_subtree_extra(ts_node__subtree(self));
}

bool ts_node_is_named(TSNode self) {
  TSSymbol alias = ts_node__alias(&self);
  return alias
    ? ts_language_symbol_metadata(self.tree->language, alias).named
    : ts_subtree_named(ts_node__subtree(self));
}

bool ts_node_is_missing(TSNode self) {
  return ts_subtree_missing(ts_node__subtree(self));
}

bool ts_node_has_changes(TSNode self) {
  return ts_subtree_has_changes(ts_node__subtree(self));
}

// The cost is summed over descendants, so this also holds for a node with an error further down.
bool ts_node_has_error(TSNode self) {
  return ts_subtree_error_cost(ts_node__subtree(self)) > 0;
}

// Descends from the root along the children that span self, until it meets self or finds no
// further child to enter, and returns the last visible one passed. The cost grows with the depth
// and the children scanned, and the sibling searches pay it on each call.
TSNode ts_node_parent(TSNode self) {
  TSNode node = ts_tree_root_node(self.tree);
  uint32_t end_byte = ts_node_end_byte(self);
  if (node.id == self.id) return ts_node__null();

  TSNode last_visible_node = node;
  bool did_descend = true;
  while (did_descend) {
    did_descend = false;

    TSNode child;
    NodeChildIterator iterator = ts_node_iterate_children(&node);
    while (ts_node_child_iterator_next(&iterator, &child)) {
      // Children come in text order, so once one starts after self, none of the rest can contain
      // it.
      if (
        ts_node_start_byte(child) > ts_node_start_byte(self) ||
        child.id == self.id
      ) break;
      if (iterator.position.bytes >= end_byte) {
        node = child;
        if (ts_node__is_relevant(child, true)) {
          last_visible_node = node;
        }
        did_descend = true;
        break;
      }
    }
  }

  return last_visible_node;
}

TSNode ts_node_child(TSNode self, uint32_t child_index) {
  return ts_node__child(self, child_index, true);
}

TSNode ts_node_named_child(TSNode self, uint32_t child_index) {
  return ts_node__child(self, child_index, false);
}

// Looks the field up in the map of self's production, then walks the children and the field's
// entries side by side. Returns the null node for field id 0, for a node without visible children
// and when no child matches.
TSNode ts_node_child_by_field_id(TSNode self, TSFieldId field_id) {
recur:
  if (!field_id || ts_node_child_count(self) == 0) return ts_node__null();

  const TSFieldMapEntry *field_map, *field_map_end;
  ts_language_field_map(
    self.tree->language,
    ts_node__subtree(self).ptr->production_id,
    &field_map,
    &field_map_end
  );
  // Also true when the language has no fields, as both pointers are then null.
  if (field_map == field_map_end) return ts_node__null();

  // The field mappings are sorted by their field id. Scan all
  // the mappings to find the ones for the given field id.
  while (field_map->field_id < field_id) {
    field_map++;
    if (field_map == field_map_end) return ts_node__null();
  }
  // field_map now stands at the first entry with this id or a higher one, and trimming the tail
  // leaves just this field's entries. If the field is absent, the two ends meet. The checks for an
  // empty range keep field_map_end[-1] within the slice.
  while (field_map_end[-1].field_id > field_id) {
    field_map_end--;
    if (field_map == field_map_end) return ts_node__null();
  }

  TSNode child;
  NodeChildIterator iterator = ts_node_iterate_children(&self);
  while (ts_node_child_iterator_next(&iterator, &child)) {
    if (!ts_subtree_extra(ts_node__subtree(child))) {
      // The iterator has already counted this child, hence the - 1. Entries give structural
      // positions, in which a hidden child counts as one.
      uint32_t index = iterator.structural_child_index - 1;
      if (index < field_map->child_index) continue;

      // Hidden nodes' fields are "inherited" by their visible parent.
      if (field_map->inherited) {

        // If this is the *last* possible child node for this field,
        // then perform a tail call to avoid recursion.
        if (field_map + 1 == field_map_end) {
          self = child;
          goto recur;
        }

        // Otherwise, descend into this child, but if it doesn't contain
        // the field, continue searching subsequent children.
        else {
          TSNode result = ts_node_child_by_field_id(child, field_id);
          if (result.id) return result;
          field_map++;
          if (field_map == field_map_end) return ts_node__null();
        }
      }

      else if (ts_node__is_relevant(child, true)) {
        return child;
      }

      // If the field refers to a hidden node with visible children,
      // return the first visible child.
      else if (ts_node_child_count(child) > 0 ) {
        return ts_node_child(child, 0);
      }

      // Otherwise, continue searching subsequent children.
      else {
        field_map++;
        if (field_map == field_map_end) return ts_node__null();
      }
    }
  }

  return ts_node__null();
}

const char *ts_node_field_name_for_child(TSNode self, uint32_t child_index) {
  const TSFieldMapEntry *field_map_start = NULL, *field_map_end = NULL;
  if (!ts_node_child_count(self)) {
    return NULL;
  }

  ts_language_field_map(
    self.tree->language,
    ts_node__subtree(self).ptr->production_id,
    &field_map_start,
    &field_map_end
  );

  // If several entries cover the same child, the first in the map wins. Without fields in the
  // language both ends are null and the loop doesn't run.
  for (const TSFieldMapEntry *i = field_map_start; i < field_map_end; i++) {
    if (i->child_index == child_index) {
      return self.tree->language->field_names[i->field_id];
    }
  }
  return NULL;
}

TSNode ts_node_child_by_field_name(
  TSNode self,
  const char *name,
  uint32_t name_length
) {
  TSFieldId field_id = ts_language_field_id_for_name(
    self.tree->language,
    name,
    name_length
  );
  // An unknown name yields field id 0, which ts_node_child_by_field_id answers with the null node.
  return ts_node_child_by_field_id(self, field_id);
}

uint32_t ts_node_child_count(TSNode self) {
  Subtree tree = ts_node__subtree(self);
  // A childless subtree may be stored inline, without the heap data that holds
  // visible_child_count.
  if (ts_subtree_child_count(tree) > 0) {
    return tree.ptr->visible_child_count;
  } else {
    return 0;
  }
}

// Velmor: the walk `ts_node__child` makes for one index, made once for all of them: hidden
// children that hold visible ones are entered in place (on a stack of frames: hidden levels
// nest only a few deep under a node of few children; deeper, the caller walks another way).
#define TS_NODE_CHILDREN_MAX_HIDDEN_DEPTH 16

// Velmor: one level of that walk. It steps over the parent's child array by pointer and keeps
// only what a step reads (NodeChildIterator also keeps the parent and the tree, and reloads the
// child count and rebuilds each child's node at every step); a relevant child's node is written
// straight to the caller's buffer. Positions advance exactly as NodeChildIterator's do: a
// child's padding is added unless it is its parent's first child, then its size.
typedef struct {
  const Subtree *child;
  const Subtree *end;
  const TSSymbol *alias_sequence;
  uint32_t structural_child_index;
  Length position;
  bool at_first_child;
} NodeChildFrame;

// The position passed in is the parent's start, which is also where its first child starts.
// Returns false and leaves the frame unset when there are no children.
static inline bool ts_node_child_frame_init(NodeChildFrame *frame, Subtree subtree, const TSLanguage *language, Length position) {
  if (ts_subtree_child_count(subtree) == 0) return false;
  const Subtree *children = ts_subtree_children(subtree);
  *frame = (NodeChildFrame) {
    .child = children,
    .end = children + subtree.ptr->child_count,
    .alias_sequence = ts_language_alias_sequence(language, subtree.ptr->production_id),
    .structural_child_index = 0,
    .position = position,
    .at_first_child = true,
  };
  return true;
}

typedef enum {
  NodeChildStepDone,      // the frame has no child left
  NodeChildStepRelevant,  // a relevant child, in *result
  NodeChildStepEnter,     // a hidden child holding relevant ones, to enter: in *entered
  NodeChildStepSkip,      // a hidden child holding none
} NodeChildStep;

// Takes one child off the frame. The frame is moved past the child before anything is returned, so
// after NodeChildStepEnter the caller can save it, walk the entered level and resume at the next
// sibling.
static inline NodeChildStep ts_node_child_frame_step(
  NodeChildFrame *frame,
  const TSTree *tree,
  TSNode *result,
  NodeChildFrame *entered
) {
  if (frame->child == frame->end) return NodeChildStepDone;
  const Subtree *child = frame->child++;
  TSSymbol alias_symbol = 0;
  if (!ts_subtree_extra(*child)) {
    if (frame->alias_sequence) alias_symbol = frame->alias_sequence[frame->structural_child_index];
    frame->structural_child_index++;
  }
  Length position = frame->position;
  if (frame->at_first_child) {
    frame->at_first_child = false;
  } else {
    position = length_add(position, ts_subtree_padding(*child));
  }
  frame->position = length_add(position, ts_subtree_size(*child));
  // Same test as ts_node__is_relevant makes with include_anonymous set.
  if (ts_subtree_visible(*child) || alias_symbol) {
    *result = (TSNode) {
      {position.bytes, position.extent.row, position.extent.column, alias_symbol},
      child,
      tree,
    };
    return NodeChildStepRelevant;
  }
  if (ts_subtree_child_count(*child) > 0 && child->ptr->visible_child_count > 0) {
    ts_node_child_frame_init(entered, *child, tree->language, position);
    return NodeChildStepEnter;
  }
  return NodeChildStepSkip;
}

// Writes the visible children in text order and returns their number. UINT32_MAX means that the
// buffer was too small or the hidden levels too deep; the buffer may then be partly filled, and
// its contents are not the full list.
uint32_t ts_node_children_into(TSNode self, TSNode *children, uint32_t capacity) {
  // The level being read lives in locals (registers); the levels around it wait on the stack.
  NodeChildFrame outer[TS_NODE_CHILDREN_MAX_HIDDEN_DEPTH];
  uint32_t depth = 0;
  const TSTree *tree = self.tree;
  const TSLanguage *language = tree->language;
  NodeChildFrame level;
  Length start = {ts_node_start_byte(self), ts_node_start_point(self)};
  if (!ts_node_child_frame_init(&level, ts_node__subtree(self), language, start)) return 0;
  const Subtree *child = level.child;
  const Subtree *end = level.end;
  const TSSymbol *alias_sequence = level.alias_sequence;
  uint32_t structural_child_index = 0;
  Length position = start;
  bool at_first_child = true;
  uint32_t count = 0;
  for (;;) {
    if (child == end) {
      // With nothing saved the walk is over; otherwise it goes back to the level around this one,
      // which already stands after the hidden child just read.
      if (depth == 0) break;
      const NodeChildFrame *back = &outer[--depth];
      child = back->child;
      end = back->end;
      alias_sequence = back->alias_sequence;
      structural_child_index = back->structural_child_index;
      position = back->position;
      at_first_child = back->at_first_child;
      continue;
    }
    const Subtree *current = child++;
    TSSymbol alias_symbol = 0;
    if (!ts_subtree_extra(*current)) {
      if (alias_sequence) alias_symbol = alias_sequence[structural_child_index];
      structural_child_index++;
    }
    Length child_start = position;
    if (at_first_child) {
      at_first_child = false;
    } else {
      child_start = length_add(child_start, ts_subtree_padding(*current));
    }
    position = length_add(child_start, ts_subtree_size(*current));
    if (ts_subtree_visible(*current) || alias_symbol) {
      // Tested only when another child turns up, so a buffer of exactly the right size succeeds:
      // three children with capacity 3 return 3.
      if (count == capacity) return UINT32_MAX;
      children[count++] = (TSNode) {
        {child_start.bytes, child_start.extent.row, child_start.extent.column, alias_symbol},
        current,
        tree,
      };
    } else if (ts_subtree_child_count(*current) > 0 && current->ptr->visible_child_count > 0) {
      // One level lives in the locals and at most 15 wait in outer, which makes 16 levels in all.
      if (depth == TS_NODE_CHILDREN_MAX_HIDDEN_DEPTH - 1) return UINT32_MAX;
      outer[depth++] = (NodeChildFrame) {
        child, end, alias_sequence, structural_child_index, position, at_first_child,
      };
      // The result needs no check, since current was just seen to have children.
      ts_node_child_frame_init(&level, *current, language, child_start);
      child = level.child;
      end = level.end;
      alias_sequence = level.alias_sequence;
      structural_child_index = 0;
      position = child_start;
      at_first_child = true;
    }
  }
  return count;
}

// Velmor: ts_node_children_into in stretches, for a node of more children than a caller keeps
// a buffer for: the stack of frames lives on the heap and grows as deep as the hidden levels
// go, so the walk never gives up and each child costs what it costs in ts_node_children_into.
struct TSNodeChildWalk {
  // Unfinished levels, innermost last, each ready to resume at its next unread child. Empty once
  // the walk is over.
  Array(NodeChildFrame) stack;
  const TSTree *tree;
};

// The walk borrows the tree and reads its subtrees on later calls, so the tree must outlive it. A
// childless node gives an empty stack, and the first ts_node_child_walk_next then returns 0.
// Release the walk with ts_node_child_walk_delete.
TSNodeChildWalk *ts_node_child_walk_new(TSNode self) {
  TSNodeChildWalk *walk = ts_malloc(sizeof(TSNodeChildWalk));
  array_init(&walk->stack);
  walk->tree = self.tree;
  NodeChildFrame frame;
  Length start = {ts_node_start_byte(self), ts_node_start_point(self)};
  if (ts_node_child_frame_init(&frame, ts_node__subtree(self), self.tree->language, start)) {
    array_push(&walk->stack, frame);
  }
  return walk;
}

// Fills the buffer with the next visible children and returns how many. Fewer than capacity means
// the walk has ended. A full buffer may still be followed by a call returning 0, as hidden
// children without visible ones may be all that remains. Capacity 0 returns 0 without moving the
// walk.
uint32_t ts_node_child_walk_next(TSNodeChildWalk *walk, TSNode *children, uint32_t capacity) {
  // As in ts_node_children_into, the level being read lives in a local, and goes back to the
  // stack when the stretch is full.
  if (walk->stack.size == 0 || capacity == 0) return 0;
  const TSTree *tree = walk->tree;
  NodeChildFrame level = *array_back(&walk->stack);
  array_pop(&walk->stack);
  uint32_t count = 0;
  for (;;) {
    if (level.child == level.end) {
      if (walk->stack.size == 0) return count;
      level = *array_back(&walk->stack);
      array_pop(&walk->stack);
      continue;
    }
    // Checked before the step, so that &children[count] is a free slot and no child is taken off
    // the level and lost.
    if (count == capacity) break;
    NodeChildFrame entered;
    // The breaks below leave the switch, not the loop. NodeChildStepDone doesn't come up here, as
    // a finished level was handled above.
    switch (ts_node_child_frame_step(&level, tree, &children[count], &entered)) {
      case NodeChildStepDone:
        break;
      case NodeChildStepRelevant:
        count++;
        break;
      case NodeChildStepEnter:
        // level already stands after the hidden child, so it can be resumed as it is.
        array_push(&walk->stack, level);
        level = entered;
        break;
      case NodeChildStepSkip:
        break;
    }
  }
  // The buffer is full but this level is not finished, so it is kept for the next call.
  array_push(&walk->stack, level);
  return count;
}

void ts_node_child_walk_delete(TSNodeChildWalk *walk) {
  if (!walk) return;
  array_delete(&walk->stack);
  ts_free(walk);
}

uint32_t ts_node_named_child_count(TSNode self) {
  Subtree tree = ts_node__subtree(self);
  if (ts_subtree_child_count(tree) > 0) {
    return tree.ptr->named_child_count;
  } else {
    return 0;
  }
}

TSNode ts_node_next_sibling(TSNode self) {
  return ts_node__next_sibling(self, true);
}

TSNode ts_node_next_named_sibling(TSNode self) {
  return ts_node__next_sibling(self, false);
}

TSNode ts_node_prev_sibling(TSNode self) {
  return ts_node__prev_sibling(self, true);
}

TSNode ts_node_prev_named_sibling(TSNode self) {
  return ts_node__prev_sibling(self, false);
}

TSNode ts_node_first_child_for_byte(TSNode self, uint32_t byte) {
  return ts_node__first_child_for_byte(self, byte, true);
}

TSNode ts_node_first_named_child_for_byte(TSNode self, uint32_t byte) {
  return ts_node__first_child_for_byte(self, byte, false);
}

TSNode ts_node_descendant_for_byte_range(
  TSNode self,
  uint32_t start,
  uint32_t end
) {
  return ts_node__descendant_for_byte_range(self, start, end, true);
}

TSNode ts_node_named_descendant_for_byte_range(
  TSNode self,
  uint32_t start,
  uint32_t end
) {
  return ts_node__descendant_for_byte_range(self, start, end, false);
}

TSNode ts_node_descendant_for_point_range(
  TSNode self,
  TSPoint start,
  TSPoint end
) {
  return ts_node__descendant_for_point_range(self, start, end, true);
}

TSNode ts_node_named_descendant_for_point_range(
  TSNode self,
  TSPoint start,
  TSPoint end
) {
  return ts_node__descendant_for_point_range(self, start, end, false);
}

// Moves only this node value to where its text lies after the edit; the tree is left as it is, and
// the end still follows from the subtree's size.
void ts_node_edit(TSNode *self, const TSInputEdit *edit) {
  uint32_t start_byte = ts_node_start_byte(*self);
  TSPoint start_point = ts_node_start_point(*self);

  // Take an edit replacing bytes 10 to 14 with text that ends at 16. A node at 20 moves to 16 +
  // (20 - 14) = 22, one at 12 started inside the replaced text and moves to 16, and one at 10
  // stays. For a pure insertion at 10 the start and old end coincide, so a node at 10 moves along
  // with the text after it.
  if (start_byte >= edit->old_end_byte) {
    start_byte = edit->new_end_byte + (start_byte - edit->old_end_byte);
    start_point = point_add(edit->new_end_point, point_sub(start_point, edit->old_end_point));
  } else if (start_byte > edit->start_byte) {
    start_byte = edit->new_end_byte;
    start_point = edit->new_end_point;
  }

  self->context[0] = start_byte;
  self->context[1] = start_point.row;
  self->context[2] = start_point.column;
}
