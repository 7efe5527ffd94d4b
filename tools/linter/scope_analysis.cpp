// Scope analysis and the ND callback write checks.
//
// The walk is a loop over a stack of tasks (walk a node, open or close a scope, define what an
// assignment binds once its value was walked, ...), so that the order of the rules is kept
// without one native frame per tree level. Name lookups go through an index from each name to
// the scopes that define it, innermost last, with running counts of function and ND-callback
// scopes, so that a lookup costs the same at any depth of nested scopes.
#include "tools/linter/scope_analysis.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/grammar_info.h"
#include "tools/linter/lint_messages.h"

namespace velmor::lint {
namespace scope_analysis_detail {

// Names seeded into scope 0 so that using them raises no E200. The array size is written out: an
// extra entry must raise it, and a size left too large fills up with empty names, which would be
// seeded as well.
constexpr std::array<std::string_view, 102> kPredefinedNames = {
    "ArithmeticError", "AttributeError", "Exception", "False", "IndexError", "KeyError", "LookupError", "META",
    "MemoryError", "ND", "NameError", "None", "RUNTIME", "RecursionError", "RuntimeError", "True", "TypeError",
    "ValueError", "ZeroDivisionError", "_", "__import__", "_cache", "abs", "abstract", "all", "any", "ascii",
    "bin", "bool", "breakpoint", "bytearray", "bytes", "cached", "callable", "chr", "classmethod", "compile",
    "complex", "concat", "debug", "delattr", "dict", "dir", "divmod", "enumerate", "eval", "exec", "filter",
    "float", "fold", "format", "freeze", "frozenset", "getattr", "globals", "hasattr", "hash", "hex", "id",
    "import", "input", "int", "isinstance", "issubclass", "iter", "jit", "len", "list", "locals", "map", "max",
    "memoryview", "min", "next", "object", "oct", "open", "ord", "pow", "pragma", "print", "property", "pure",
    "range", "reduce", "repr", "reversed", "round", "set", "setattr", "slice", "sorted", "static",
    "staticmethod", "str", "sum", "super", "thaw", "tuple", "typeof", "vars", "zip",
};

constexpr std::array<std::string_view, 17> kMutatingMethods = {
    "append", "extend", "insert", "remove", "pop", "clear", "sort", "reverse", "update",
    "setdefault", "popitem", "add", "discard", "appendleft", "extendleft", "popleft", "rotate",
};

// Decides the report when a name goes unused: Parameter and VariadicParameter give W201, the other
// kinds W200.
enum class BindingKind { Variable, Parameter, VariadicParameter, LoopVariable, PatternBinding, WithBinding, ExceptBinding };
// Where a name is defined as seen from the innermost scope. Local includes the plain block scopes
// of the same function; the two Captured values mean that a function scope lies in between,
// without or with an ND callback among the scopes crossed.
enum class NameSite { Local, Captured, CapturedByNdCallback, Undefined };
enum class ValueKind { CollectionLiteral, StructInstance, LambdaValue, OtherValue };

// What is known about the value last assigned to a name. struct_name is filled for StructInstance
// and lambda for LambdaValue; otherwise they keep their defaults.
struct ValueRecord {
  ValueKind kind = ValueKind::OtherValue;
  std::string struct_name;
  NodeId lambda = kNoNode;
};

struct Binding {
  std::string name;
  std::uint64_t line, column;
  BindingKind kind;
};

// bindings keeps the definitions in order, repeats included, and feeds the unused reports; defined
// holds a name once and must match the scope's entries in where_. Seeded and selectively imported
// names are in defined without a binding.
struct Scope {
  std::vector<Binding> bindings;
  std::unordered_set<std::string> defined;
  std::unordered_set<std::string> used;
  std::unordered_map<std::string, ValueRecord> values;
  bool is_function = false;
  bool is_nd_callback = false;
};

struct Target {
  std::string name;
  std::uint64_t line, column;
};

// Where findings go: the driver's list, or the fresh list of a named-callback re-check. The keys
// of the E205 and W205 findings in it answer the re-check's duplicate test in constant time.
struct Sink {
  std::vector<Diagnostic>* list;  // the driver's list, or null for a re-check's own list
  std::vector<Diagnostic> own;
  std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>> nd_keys;

  // Resolved at each call instead of storing a pointer to own, which would go stale when sinks_
  // grows and moves its elements.
  std::vector<Diagnostic>& items() { return list ? *list : own; }
};

enum class Task : std::uint8_t {
  Walk,            // lint_walk of node
  WalkChildren,    // lint_walk_children of node
  Lambda,          // lint_walk_lambda of node, ND flag from its parents
  LambdaCallback,  // lint_walk_lambda of node as an ND callback (a re-check)
  PushScope,       // a plain scope (for, except, match case)
  PopScope,
  BindPattern,     // lint_bind_pattern of node
  DefineParam,     // a lambda_param
  DefineVariadic,  // a variadic_param of a lambda
  DefineWith,      // the name of a with_binding
  DefineTargets,   // the pending targets of an assignment, with node as the value
  NamedCallback,   // the re-check of the lambda named by identifier node
  EndRecheck,      // closes the innermost re-check
};

struct Work {
  Task task;
  NodeId node;
};

bool is_any(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  for (std::string_view k : kinds)
    if (kind == k) return true;
  return false;
}

bool is_unpack_kind(std::string_view kind) {
  return is_any(kind, {"lvalue", "unpack_target", "unpack_tuple", "unpack_items", "unpack_sequence"});
}

class ScopeAnalysis {
 public:
  ScopeAnalysis(const LintTree& tree, const std::vector<std::string_view>& lines, const StructTable& structs,
                bool check_names, std::vector<Diagnostic>& out)
      : tree_(tree), lines_(lines), structs_(structs), check_names_(check_names),
        keywords_(grammar::ensure_grammar_info().keywords) {
    // The first sink writes straight to the caller's list and stays at the bottom of sinks_
    // throughout. Scope 0 counts as a function, so function counts start at 1, and it must exist
    // before seed writes into it.
    sinks_.push_back(Sink{&out, {}, {}});
    open_scope(true, false);
    for (const std::string& word : keywords_) seed(word);
    for (std::string_view name : kPredefinedNames) seed(std::string(name));
  }

  // The work item is copied and popped before it runs, because step pushes further items onto the
  // same vector and may move its storage.
  void run() {
    schedule(Task::Walk, tree_.root());
    while (!work_.empty()) {
      Work w = work_.back();
      work_.pop_back();
      step(w);
    }
  }

 private:
  // ---- scopes ----
  void open_scope(bool is_function, bool is_nd) {
    Scope s;
    s.is_function = is_function;
    s.is_nd_callback = is_nd;
    scopes_.push_back(std::move(s));
    // The counts are running sums up to this scope. Scope 0, a for scope in it and an ND lambda in
    // that give function counts 1, 1, 2 and ND counts 0, 0, 1.
    const std::uint32_t below_fn = function_counts_.empty() ? 0 : function_counts_.back();
    const std::uint32_t below_nd = nd_counts_.empty() ? 0 : nd_counts_.back();
    function_counts_.push_back(below_fn + (is_function ? 1 : 0));
    nd_counts_.push_back(below_nd + (is_nd ? 1 : 0));
  }

  void seed(const std::string& name) {
    if (scopes_[0].defined.insert(name).second) where_[name].push_back(0);
  }

  // The innermost scope that defines the name, or -1.
  std::ptrdiff_t defining_scope(const std::string& name) const {
    auto it = where_.find(name);
    if (it == where_.end() || it->second.empty()) return -1;
    return static_cast<std::ptrdiff_t>(it->second.back());
  }

  // A second definition in the same scope adds another binding, so both are reported if the name
  // goes unused, but no second entry in where_, since pop_scope removes one entry per defined
  // name.
  void define(const std::string& name, std::uint64_t line, std::uint64_t column, BindingKind kind) {
    Scope& s = scopes_.back();
    s.bindings.push_back(Binding{name, line, column, kind});
    if (s.defined.insert(name).second) where_[name].push_back(static_cast<std::uint32_t>(scopes_.size() - 1));
  }

  void define_at(NodeId node, BindingKind kind) {
    define(tree_.text(node), line_of(node), column_of(node), kind);
  }

  // Marks the innermost definition alone, so an outer variable hidden by an inner one does not
  // count as used. An undefined name is ignored.
  void mark_used(const std::string& name) {
    std::ptrdiff_t s = defining_scope(name);
    if (s >= 0) scopes_[static_cast<std::size_t>(s)].used.insert(name);
  }

  NameSite classify(const std::string& name) const {
    std::ptrdiff_t s = defining_scope(name);
    if (s < 0) return NameSite::Undefined;
    const std::size_t top = scopes_.size() - 1, found = static_cast<std::size_t>(s);
    // Equal counts mean that no function scope was opened above the defining one. With function
    // counts 1, 1, 2, a name from scope 0 is Local in scope 1 and captured in scope 2; a
    // difference in the ND counts then tells the two captured cases apart.
    if (function_counts_[top] == function_counts_[found]) return NameSite::Local;
    return nd_counts_[top] != nd_counts_[found] ? NameSite::CapturedByNdCallback : NameSite::Captured;
  }

  // Null means that the name is undefined or that its innermost definition has no recorded
  // assignment. The pointer leads into that scope's table, so it must be used before the scope is
  // popped.
  const ValueRecord* value_record(const std::string& name) const {
    std::ptrdiff_t s = defining_scope(name);
    if (s < 0) return nullptr;
    const Scope& scope = scopes_[static_cast<std::size_t>(s)];
    auto it = scope.values.find(name);
    return it == scope.values.end() ? nullptr : &it->second;
  }

  void pop_scope() {
    // Scope 0 stays open, so top-level names are not reported as unused.
    if (scopes_.size() < 2) return;
    Scope s = std::move(scopes_.back());
    scopes_.pop_back();
    function_counts_.pop_back();
    nd_counts_.pop_back();
    // The scope being closed is the innermost, so its index is the last entry for each name it
    // defined; popping it uncovers the next outer definition.
    for (const std::string& name : s.defined) {
      auto it = where_.find(name);
      if (it != where_.end() && !it->second.empty()) it->second.pop_back();
    }
    for (const Binding& b : s.bindings) {
      // An empty name comes from text that is not valid UTF-8. A leading underscore exempts a
      // binding of any kind; self is exempt as a parameter but not as a variable.
      if (b.name.empty() || b.name[0] == '_' || s.used.count(b.name)) continue;
      const bool parameter = b.kind == BindingKind::Parameter || b.kind == BindingKind::VariadicParameter;
      if (parameter && b.name == "self") continue;
      if (parameter)
        emit_at(b.line, b.column, "W201", Severity::Warning, fmt::format(msg::kUnusedParameter, b.name));
      else
        emit_at(b.line, b.column, "W200", Severity::Warning, fmt::format(msg::kUnusedVariable, b.name));
    }
  }

  // ---- findings ----
  std::uint64_t line_of(NodeId n) const { return std::uint64_t{tree_[n].start.row} + 1; }
  std::uint64_t column_of(NodeId n) const { return std::uint64_t{tree_[n].start.column} + 1; }

  void emit(Diagnostic d) {
    Sink& sink = sinks_.back();
    // Keys are kept for these two codes because end_recheck compares by them; a finding pushed
    // into the list by another way would escape that test.
    if (d.code == "E205" || d.code == "W205") sink.nd_keys.emplace(d.code, d.line, d.column);
    sink.items().push_back(std::move(d));
  }

  void emit_at(std::uint64_t line, std::uint64_t column, std::string_view code, Severity severity,
               std::string message, std::optional<std::string> suggestion = std::nullopt) {
    Diagnostic d;
    d.code = std::string(code);
    d.message = std::move(message);
    d.severity = severity;
    d.line = line;
    d.column = column;
    d.source_line = source_line_of(lines_, line);
    d.suggestion = std::move(suggestion);
    emit(std::move(d));
  }

  void check_keyword_name(const std::string& name, std::uint64_t line, std::uint64_t column) {
    if (keywords_.count(name))
      emit_at(line, column, "W203", Severity::Warning, fmt::format(msg::kKeywordName, name));
  }

  void report_nd_write(const std::string& name, std::string_view verb, std::uint64_t line, std::uint64_t column) {
    emit_at(line, column, "E205", Severity::Error, fmt::format(msg::kNdWrite, name, verb),
            std::string(msg::kNdWriteHint));
  }

  void name_use(NodeId identifier) {
    const std::string name = tree_.text(identifier);
    // Marking comes first and happens even with check_names_ off, since the unused reports depend
    // on it.
    mark_used(name);
    if (!check_names_ || defining_scope(name) >= 0) return;
    emit_at(line_of(identifier), column_of(identifier), "E200", Severity::Error,
            fmt::format(msg::kUndefinedName, name));
  }

  // ---- the task machine ----
  void schedule(Task task, NodeId node) { work_.push_back(Work{task, node}); }

  // Schedules tasks to run in the order given (the stack runs the last pushed first).
  void schedule_in_order(const std::vector<Work>& tasks) {
    // For tasks A, B the stack receives B and then A. A runs first, and whatever it schedules
    // lands above B, so A is finished entirely before B starts.
    for (std::size_t k = tasks.size(); k > 0; --k) work_.push_back(tasks[k - 1]);
  }

  void step(const Work& w) {
    switch (w.task) {
      case Task::Walk: walk(w.node); break;
      case Task::WalkChildren: walk_children(w.node); break;
      case Task::Lambda: walk_lambda(w.node, is_nd_callback_lambda(w.node)); break;
      case Task::LambdaCallback: walk_lambda(w.node, true); break;
      case Task::PushScope: open_scope(false, false); break;
      case Task::PopScope: pop_scope(); break;
      case Task::BindPattern: bind_pattern(w.node); break;
      case Task::DefineParam: define_param(w.node); break;
      case Task::DefineVariadic: define_variadic(w.node); break;
      case Task::DefineWith: {
        NodeId name = tree_.field_child(w.node, "name");
        if (name != kNoNode) define_at(name, BindingKind::WithBinding);
        break;
      }
      case Task::DefineTargets: {
        // Targets wait in a stack beside work_. An assignment nested in the value pushes and pops
        // its own entry in between, so the last entry here belongs to this one.
        std::vector<Target> targets = std::move(pending_targets_.back());
        pending_targets_.pop_back();
        define_targets(targets, w.node);
        break;
      }
      case Task::NamedCallback: named_callback(w.node); break;
      case Task::EndRecheck: end_recheck(); break;
    }
  }

  void walk_children(NodeId node) {
    auto children = tree_.children(node);
    for (std::size_t k = children.size(); k > 0; --k) schedule(Task::Walk, children[k - 1]);
  }

  void walk(NodeId node) {
    std::string_view kind = tree_[node].kind;
    if (kind == "identifier") {
      name_use(node);
    } else if (kind == "call") {
      // Runs before the children are walked, so a name imported here is already defined if it
      // appears as an identifier among the arguments.
      selective_import(node);
      walk_children(node);
    } else if (kind == "kwarg" || kind == "dict_kwarg") {
      // The key is a label, not a use of a variable; walking it could raise E200 or mark an
      // unrelated variable as used.
      if (NodeId v = tree_.field_child(node, "value"); v != kNoNode) schedule(Task::Walk, v);
    } else if (kind == "pragma_qualified") {
      if (NodeId ns = tree_.field_child(node, "namespace"); ns != kNoNode) schedule(Task::Walk, ns);
    } else if (is_any(kind, {"struct_stmt", "enum_stmt", "trait_stmt", "union_stmt"})) {
      // The name is defined at once, before the scheduled clauses run. Identifiers in the extends
      // and implements clauses count as uses; other children, such as methods, are not walked.
      if (NodeId name = tree_.field_child(node, "name"); name != kNoNode) define_at(name, BindingKind::Variable);
      std::vector<Work> tasks;
      for (NodeId c : tree_.children(node))
        if (is_any(tree_[c].kind, {"trait_extends", "struct_extends", "struct_implements"}))
          tasks.push_back({Task::WalkChildren, c});
      schedule_in_order(tasks);
    } else if (kind == "assignment") {
      walk_assignment(node);
    } else if (kind == "for_stmt") {
      walk_for(node);
    } else if (kind == "with_stmt") {
      std::vector<Work> tasks;
      for (NodeId c : tree_.children(node)) {
        if (tree_.is(c, "with_binding")) {
          // Value before name, binding by binding: a value sees the names bound earlier in the
          // statement but not its own. No scope is opened, so the names remain in the surrounding
          // one.
          if (NodeId v = tree_.field_child(c, "value"); v != kNoNode) tasks.push_back({Task::Walk, v});
          tasks.push_back({Task::DefineWith, c});
        } else if (tree_.is(c, "block")) {
          tasks.push_back({Task::Walk, c});
        }
      }
      schedule_in_order(tasks);
    } else if (kind == "except_clause") {
      walk_except(node);
    } else if (kind == "match_expr") {
      walk_match(node);
    } else if (kind == "lambda_expr") {
      walk_lambda(node, is_nd_callback_lambda(node));
    } else if (kind == "chained") {
      walk_chained(node);
    } else if (kind == "nd_map" || kind == "nd_recursion" || kind == "broadcast_nd_recursion") {
      std::vector<Work> tasks;
      for (NodeId c : tree_.children(node)) tasks.push_back({Task::Walk, c});
      // The re-checks come after the children, so findings of the ordinary walk are on record
      // before duplicates are dropped.
      for (NodeId id : callback_identifiers(node)) tasks.push_back({Task::NamedCallback, id});
      schedule_in_order(tasks);
    } else {
      walk_children(node);
    }
  }

  void selective_import(NodeId call) {
    if (tree_[call].child_count == 0) return;
    NodeId callee = tree_.children(call)[0];
    if (!tree_.is(callee, "identifier") || tree_.raw_text(callee) != "import") return;
    for (NodeId arguments : tree_.children(call)) {
      if (!tree_.is(arguments, "arguments")) continue;
      for (NodeId args : tree_.children(arguments)) {
        if (!tree_.is(args, "args")) continue;
        // The first positional argument is passed over and the names begin with the second.
        // Keyword arguments do not count towards the position.
        bool first = true;
        for (NodeId item : tree_.named_children(args, false)) {
          if (tree_.is(item, "kwarg") || tree_.is(item, "dict_kwarg")) continue;
          if (first) {
            first = false;
            continue;
          }
          std::string text = tree_.text(item);
          std::string_view t = text;
          while (!t.empty() && t.front() == '"') t.remove_prefix(1);
          while (!t.empty() && t.back() == '"') t.remove_suffix(1);
          while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
          while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
          if (t.empty()) continue;
          // The part after a colon is the name that gets defined: "sin:s" defines s. With nothing
          // after the colon the text is kept whole.
          std::size_t colon = t.find(':');
          if (colon != std::string_view::npos && colon + 1 < t.size()) t = t.substr(colon + 1);
          std::string name(t);
          // Goes into scope 0 wherever the call stands. Index 0 belongs at the front of the list,
          // which ascends to the innermost scope: a name already defined in scope 3 goes from [3]
          // to [0, 3], and lookups still find 3.
          if (scopes_[0].defined.insert(name).second) {
            auto& at = where_[name];
            at.insert(at.begin(), 0);
          }
        }
      }
    }
  }

  // ---- assignments ----
  void collect_targets(NodeId lhs, std::vector<Target>& out) const {
    std::vector<NodeId> stack{lhs};
    while (!stack.empty()) {
      NodeId n = stack.back();
      stack.pop_back();
      std::string_view kind = tree_[n].kind;
      if (kind == "identifier") {
        out.push_back(Target{tree_.text(n), line_of(n), column_of(n)});
      } else if (kind == "variadic_param") {
        for (NodeId c : tree_.children(n))
          if (tree_.is(c, "identifier")) out.push_back(Target{tree_.text(c), line_of(c), column_of(c)});
      } else if (is_unpack_kind(kind)) {
        auto children = tree_.children(n);
        for (std::size_t k = children.size(); k > 0; --k) stack.push_back(children[k - 1]);
      }
    }
  }

  // Looks for setattr targets whose base variable was captured across an ND callback. It runs
  // before the statement's targets are defined, so the base is classified as it stood before the
  // assignment. A base that is not a plain identifier is passed over.
  void check_target_write(NodeId lhs) {
    std::vector<NodeId> stack{lhs};
    while (!stack.empty()) {
      NodeId n = stack.back();
      stack.pop_back();
      std::string_view kind = tree_[n].kind;
      if (kind == "setattr") {
        NodeId base = tree_.first_named_child(n, true);
        if (base != kNoNode && tree_.is(base, "identifier")) {
          std::string name = tree_.text(base);
          if (classify(name) == NameSite::CapturedByNdCallback)
            report_nd_write(name, msg::kMutated, line_of(base), column_of(base));
        }
      } else if (is_unpack_kind(kind)) {
        auto children = tree_.children(n);
        for (std::size_t k = children.size(); k > 0; --k) stack.push_back(children[k - 1]);
      }
    }
  }

  // Searches the whole subtree, so a wild=True in a nested call counts too. Key and value are
  // compared as source text: a variable holding True is not recognised.
  bool has_wild_true(NodeId node) const {
    std::vector<NodeId> stack{node};
    while (!stack.empty()) {
      NodeId n = stack.back();
      stack.pop_back();
      if (tree_.is(n, "kwarg")) {
        NodeId key = tree_.field_child(n, "key"), value = tree_.field_child(n, "value");
        if (key != kNoNode && value != kNoNode && tree_.raw_text(key) == "wild" && tree_.raw_text(value) == "True")
          return true;
      }
      for (NodeId c : tree_.children(n)) stack.push_back(c);
    }
    return false;
  }

  bool is_import_call(NodeId node) const {
    if (!tree_.is(node, "call") || tree_[node].child_count == 0) return false;
    NodeId callee = tree_.children(node)[0];
    return tree_.is(callee, "identifier") && tree_.raw_text(callee) == "import";
  }

  void walk_assignment(NodeId node) {
    // Sorts the children: decorators apart, = tokens and extras such as comments dropped. Of what
    // remains the last is the value and the others are targets, so a lone child is a value without
    // targets.
    std::vector<NodeId> decorators, rest;
    for (NodeId c : tree_.children(node)) {
      if (tree_.is(c, "decorator")) decorators.push_back(c);
      else if (tree_.is(c, "=") && !tree_[c].named) continue;
      else if (!tree_[c].extra) rest.push_back(c);
    }
    if (rest.empty()) return;
    const NodeId value = rest.back();
    rest.pop_back();
    std::vector<Target> targets;
    for (NodeId lhs : rest) {
      collect_targets(lhs, targets);
      check_target_write(lhs);
    }
    if (!rest.empty() && is_import_call(value)) {
      for (NodeId c : tree_.children(value)) {
        if (tree_.is(c, "arguments") && has_wild_true(c)) {
          emit_at(line_of(node), column_of(node), "W202", Severity::Warning, std::string(msg::kWildImportAssigned),
                  std::string(msg::kWildImportHint));
          break;
        }
      }
    }
    for (NodeId d : decorators)
      for (NodeId c : tree_.children(d))
        if (tree_.is(c, "identifier")) mark_used(tree_.text(c));
    // A lambda's name is defined before its body is walked, so the body can refer to itself. For
    // other values DefineTargets is pushed first and thus runs after the walk, so x = x + 1 reads
    // the x that existed before.
    if (tree_.is(value, "lambda_expr")) {
      define_targets(targets, value);
      schedule(Task::Walk, value);
    } else {
      pending_targets_.push_back(std::move(targets));
      schedule(Task::DefineTargets, value);
      schedule(Task::Walk, value);
    }
  }

  ValueRecord classify_value(const std::vector<Target>& targets, NodeId value) const {
    ValueRecord r;
    // With several targets the value is not split among them, so they get OtherValue.
    if (targets.size() != 1 || value == kNoNode) return r;
    std::string_view kind = tree_[value].kind;
    if (kind == "call") {
      NodeId first = tree_.first_named_child(value, true);
      if (first != kNoNode && tree_.is(first, "identifier")) {
        std::string name = tree_.text(first);
        if (structs_.count(name)) {
          r.kind = ValueKind::StructInstance;
          r.struct_name = std::move(name);
        }
      }
    } else if (is_any(kind, {"list_literal", "dict_literal", "set_literal", "bracket_list", "bracket_dict"})) {
      r.kind = ValueKind::CollectionLiteral;
    } else if (kind == "lambda_expr") {
      r.kind = ValueKind::LambdaValue;
      r.lambda = value;
    }
    return r;
  }

  // Whether the value mentions the name, not looking into lambdas other than the value itself.
  bool value_mentions(NodeId value, std::string_view name) const {
    std::vector<NodeId> stack{value};
    while (!stack.empty()) {
      NodeId n = stack.back();
      stack.pop_back();
      if (tree_.is(n, "identifier") && tree_.raw_text(n) == name) return true;
      // The name test precedes this one and the value itself is exempt, so a lambda assigned to f
      // that calls f counts as mentioning f, while a use inside a lambda passed as an argument
      // does not.
      if (n != value && tree_.is(n, "lambda_expr")) continue;
      for (NodeId c : tree_.children(n)) stack.push_back(c);
    }
    return false;
  }

  void define_targets(const std::vector<Target>& targets, NodeId value) {
    const ValueRecord record = classify_value(targets, value);
    for (const Target& t : targets) {
      check_keyword_name(t.name, t.line, t.column);
      // A name already in the innermost scope gets a fresh value record and no new binding; so
      // does one found in an outer block of the same function.
      if (!scopes_.back().defined.count(t.name)) {
        switch (classify(t.name)) {
          case NameSite::Undefined: define(t.name, t.line, t.column, BindingKind::Variable); break;
          case NameSite::Local: break;
          case NameSite::Captured:
          case NameSite::CapturedByNdCallback: {
            const bool nd = classify(t.name) == NameSite::CapturedByNdCallback;
            // A value that mentions the name is read as an update of the captured variable: total
            // = total + 1 binds nothing new and gives E205 within an ND callback. total = 0 makes
            // a new local, with W204 unless the name starts with an underscore.
            if (value != kNoNode && value_mentions(value, t.name)) {
              if (nd) report_nd_write(t.name, msg::kReassigned, t.line, t.column);
            } else {
              if (t.name.empty() || t.name[0] != '_')
                emit_at(t.line, t.column, "W204", Severity::Warning, fmt::format(msg::kShadows, t.name));
              define(t.name, t.line, t.column, BindingKind::Variable);
            }
            break;
          }
        }
      }
      // Looked up again because define may just have added a nearer definition. The record is
      // overwritten even with OtherValue, so that an older lambda or struct is not credited to the
      // name.
      std::ptrdiff_t s = defining_scope(t.name);
      if (s >= 0) scopes_[static_cast<std::size_t>(s)].values[t.name] = record;
    }
  }

  // ---- scopes of loops, handlers, cases and lambdas ----
  void bind_loop_target(NodeId target) {
    // Unlike an assignment, a loop target defines its names in the loop's scope without looking
    // outward, so hiding an outer variable gives no W204.
    std::vector<NodeId> stack{target};
    while (!stack.empty()) {
      NodeId n = stack.back();
      stack.pop_back();
      std::string_view kind = tree_[n].kind;
      if (kind == "identifier") {
        std::string name = tree_.text(n);
        check_keyword_name(name, line_of(n), column_of(n));
        define(name, line_of(n), column_of(n), BindingKind::LoopVariable);
      } else if (kind == "variadic_param") {
        define_variadic(n);
      } else if (is_unpack_kind(kind)) {
        auto children = tree_.children(n);
        for (std::size_t k = children.size(); k > 0; --k) stack.push_back(children[k - 1]);
      }
    }
  }

  void walk_for(NodeId node) {
    // The scope can be opened at once: the tasks scheduled below sit on top of the stack and run
    // before anything older, with PopScope as the last of them.
    open_scope(false, false);
    bool bound = false, after_in = false;
    std::vector<Work> tasks;
    for (NodeId c : tree_.children(node)) {
      std::string_view kind = tree_[c].kind;
      // The first identifier or unpack_target is the loop target. In "for x in y", x is bound
      // here, while y, also an identifier, falls through to the after_in branch and is walked as a
      // use.
      if ((kind == "identifier" || kind == "unpack_target") && !bound) {
        bind_loop_target(c);
        bound = true;
      } else if (kind == "in" && !tree_[c].named) {
        after_in = true;
      } else if (kind == "block" || after_in) {
        tasks.push_back({Task::Walk, c});
      }
    }
    tasks.push_back({Task::PopScope, kNoNode});
    schedule_in_order(tasks);
  }

  void walk_except(NodeId node) {
    open_scope(false, false);
    if (NodeId binding = tree_.field_child(node, "binding"); binding != kNoNode)
      define_at(binding, BindingKind::ExceptBinding);
    std::vector<Work> tasks;
    for (NodeId c : tree_.children(node)) {
      if (!tree_.is(c, "except_pattern")) continue;
      // Identifiers listed as exception types are uses, so an unknown type gives E200 when names
      // are checked.
      for (NodeId types : tree_.children(c))
        if (tree_.is(types, "except_types"))
          for (NodeId id : tree_.children(types))
            if (tree_.is(id, "identifier")) tasks.push_back({Task::Walk, id});
    }
    if (NodeId block = tree_.first_child_of_kind(node, "block"); block != kNoNode) tasks.push_back({Task::Walk, block});
    tasks.push_back({Task::PopScope, kNoNode});
    schedule_in_order(tasks);
  }

  void walk_match(NodeId node) {
    std::vector<Work> tasks;
    for (NodeId c : tree_.children(node)) {
      std::string_view kind = tree_[c].kind;
      if (!tree_[c].named && (kind == "{" || kind == "}" || kind == "match")) continue;
      if (kind != "match_case") {
        tasks.push_back({Task::Walk, c});
        continue;
      }
      // Case scopes are opened by a task, not right here: several cases are scheduled together,
      // and opening them now would nest them in one another. Child order is kept, so a pattern's
      // names are defined before the guard and body that follow it are walked.
      tasks.push_back({Task::PushScope, kNoNode});
      for (NodeId part : tree_.children(c)) {
        std::string_view k = tree_[part].kind;
        if (k == "pattern" || k == "pattern_or") tasks.push_back({Task::BindPattern, part});
        else if (!tree_[part].named && (k == "=>" || k == "if")) continue;
        else tasks.push_back({Task::Walk, part});
      }
      tasks.push_back({Task::PopScope, kNoNode});
    }
    schedule_in_order(tasks);
  }

  void bind_pattern(NodeId pattern) {
    std::vector<NodeId> stack{pattern};
    while (!stack.empty()) {
      NodeId n = stack.back();
      stack.pop_back();
      std::string_view kind = tree_[n].kind;
      if (kind == "pattern_var") {
        for (NodeId c : tree_.children(n))
          if (tree_.is(c, "identifier") && tree_.raw_text(c) != "_") define_at(c, BindingKind::PatternBinding);
      } else if (kind == "pattern_star") {
        for (NodeId c : tree_.children(n))
          if (tree_.is(c, "identifier")) define_at(c, BindingKind::PatternBinding);
      } else if (kind == "pattern_struct") {
        // Of a struct pattern's identifiers, those in the grammar field "fields" bind names;
        // others, such as a struct name, are left alone.
        for (NodeId c : tree_.children(n))
          if (tree_.is(c, "identifier") && tree_[c].field && std::string_view(tree_[c].field) == "fields")
            define_at(c, BindingKind::PatternBinding);
      } else if (kind != "pattern_literal" && kind != "pattern_wildcard") {
        auto children = tree_.children(n);
        for (std::size_t k = children.size(); k > 0; --k) stack.push_back(children[k - 1]);
      }
    }
  }

  void define_variadic(NodeId node) {
    for (NodeId c : tree_.children(node)) {
      if (!tree_.is(c, "identifier")) continue;
      std::string name = tree_.text(c);
      check_keyword_name(name, line_of(c), column_of(c));
      define(name, line_of(c), column_of(c), BindingKind::VariadicParameter);
    }
  }

  void define_param(NodeId param) {
    NodeId id = tree_.first_child_of_kind(param, "identifier");
    if (id == kNoNode) return;
    std::string name = tree_.text(id);
    check_keyword_name(name, line_of(id), column_of(id));
    define(name, line_of(id), column_of(id), BindingKind::Parameter);
  }

  bool is_nd_callback_lambda(NodeId lambda) const {
    // Climbs through argument lists only; the first other ancestor decides. A lambda directly
    // among the arguments of an nd_map counts, one inside a list or another call there does not.
    for (NodeId up = tree_[lambda].parent; up != kNoNode; up = tree_[up].parent) {
      std::string_view kind = tree_[up].kind;
      if (kind == "args" || kind == "arguments") continue;
      return kind == "nd_map" || kind == "nd_recursion" || kind == "broadcast_nd_recursion";
    }
    return false;
  }

  void walk_lambda(NodeId lambda, bool nd_callback) {
    open_scope(true, nd_callback);
    std::vector<Work> tasks;
    for (NodeId c : tree_.children(lambda)) {
      if (tree_.is(c, "block")) {
        tasks.push_back({Task::Walk, c});
      } else if (tree_.is(c, "lambda_params")) {
        for (NodeId p : tree_.children(c)) {
          if (tree_.is(p, "variadic_param")) {
            tasks.push_back({Task::DefineVariadic, p});
          } else if (tree_.is(p, "lambda_param")) {
            tasks.push_back({Task::DefineParam, p});
            // After the name come the remaining parts, such as a default value, walked as
            // expressions. They run after this parameter and the earlier ones are defined, and
            // before later parameters are.
            bool after_name = false;
            for (NodeId part : tree_.children(p)) {
              if (!after_name) {
                after_name = tree_.is(part, "identifier");
                continue;
              }
              if (tree_.is(part, "=") && !tree_[part].named) continue;
              tasks.push_back({Task::Walk, part});
            }
          }
        }
      }
    }
    tasks.push_back({Task::PopScope, kNoNode});
    schedule_in_order(tasks);
  }

  // ---- chains and ND callbacks ----
  int struct_method_mutates(std::string name, const std::string& method) const {
    // Results: 1 the method mutates, 0 it does not, 2 the known chain of parents ends without the
    // method, 3 nothing can be said, because a struct is missing from the table or the chain is
    // too long.
    if (structs_.empty()) return 3;
    // The bound ends a cycle of parents, such as A extending B and B extending A, which would
    // otherwise loop forever.
    for (int steps = 0; steps < 32; ++steps) {
      auto it = structs_.find(name);
      if (it == structs_.end()) return 3;
      auto m = it->second.methods.find(method);
      if (m != it->second.methods.end()) return m->second ? 1 : 0;
      if (!it->second.parent) return 2;
      name = *it->second.parent;
    }
    return 3;
  }

  void method_call_check(NodeId chained) {
    auto children = tree_.children(chained);
    // Judges exactly a name followed by one method call; longer chains are passed over.
    if (children.size() != 2 || !tree_.is(children[0], "identifier") || !tree_.is(children[1], "callattr")) return;
    NodeId method = tree_.first_child_of_kind(children[1], "identifier");
    if (method == kNoNode) return;
    const std::string receiver = tree_.text(children[0]);
    if (classify(receiver) != NameSite::CapturedByNdCallback) return;
    const std::string name = tree_.text(method);
    bool mutating = false;
    for (std::string_view m : kMutatingMethods) mutating = mutating || m == name;
    const std::uint64_t line = line_of(children[0]), column = column_of(children[0]);
    const ValueRecord* record = value_record(receiver);
    // The recorded value sets how firm the finding is: a listed method on a collection literal
    // gives E205, while the same method on a receiver of unknown value gives W205.
    if (record && record->kind == ValueKind::CollectionLiteral) {
      if (mutating) report_nd_write(receiver, msg::kMutated, line, column);
      return;
    }
    if (record && record->kind == ValueKind::StructInstance) {
      int r = struct_method_mutates(record->struct_name, name);
      if (r == 1) report_nd_write(receiver, msg::kMutated, line, column);
      // Results 0 and 2 end the check too, so a struct's own append that does not write to self is
      // not reported for its name. Only 3 falls through to the test by name.
      if (r != 3) return;
    }
    if (mutating)
      emit_at(line, column, "W205", Severity::Warning, fmt::format(msg::kNdMethodCall, receiver, name),
              std::string(msg::kNdMethodCallHint));
  }

  void walk_chained(NodeId node) {
    method_call_check(node);
    std::vector<Work> tasks;
    for (NodeId c : tree_.children(node)) {
      // Attribute and method names are not variables, so for those links just the arguments are
      // walked, and for an index its contents. Other links, such as a leading name, go through
      // Walk as uses.
      std::string_view kind = tree_[c].kind;
      if (kind == "index") {
        tasks.push_back({Task::WalkChildren, c});
      } else if (kind == "callattr" || kind == "getattr" || kind == "setattr") {
        for (NodeId a : tree_.children(c))
          if (tree_.is(a, "arguments")) tasks.push_back({Task::WalkChildren, a});
      } else {
        tasks.push_back({Task::Walk, c});
      }
    }
    schedule_in_order(tasks);
  }

  std::vector<NodeId> callback_identifiers(NodeId node) const {
    // Collects names standing directly under the node or directly in its argument list; a name
    // nested deeper, in a call for example, is not taken as a callback.
    std::vector<NodeId> ids;
    for (NodeId c : tree_.children(node)) {
      if (tree_.is(c, "identifier")) {
        ids.push_back(c);
      } else if (tree_.is(c, "arguments")) {
        for (NodeId args : tree_.children(c))
          if (tree_.is(args, "args"))
            for (NodeId id : tree_.children(args))
              if (tree_.is(id, "identifier")) ids.push_back(id);
      }
    }
    return ids;
  }

  void named_callback(NodeId identifier) {
    const ValueRecord* record = value_record(tree_.text(identifier));
    if (!record || record->kind != ValueKind::LambdaValue) return;
    // Copied out of the record, which may move or vanish once the tasks run.
    const NodeId lambda = record->lambda;
    // A lambda whose body names itself as an ND callback would be re-checked without end, so one
    // already under re-check is left out.
    for (NodeId active : active_lambdas_)
      if (active == lambda) return;
    active_lambdas_.push_back(lambda);
    // The body is walked again into a list of its own, so that end_recheck can choose what to
    // keep. EndRecheck is pushed first and therefore runs after the walk of the lambda.
    sinks_.push_back(Sink{nullptr, {}, {}});
    schedule(Task::EndRecheck, kNoNode);
    schedule(Task::LambdaCallback, lambda);
  }

  void end_recheck() {
    active_lambdas_.pop_back();
    Sink fresh = std::move(sinks_.back());
    sinks_.pop_back();
    for (Diagnostic& d : fresh.own) {
      // Other codes belong to the ordinary walk of the lambda and would be repeated here.
      if (d.code != "E205" && d.code != "W205") continue;
      // Matched by code, line and column: a finding in a lambda given to two ND operations is
      // reported once. emit adds the key to the outer sink, so repeats within fresh are dropped as
      // well, and nested re-checks pass their findings outward step by step.
      if (sinks_.back().nd_keys.count({d.code, d.line, d.column})) continue;
      emit(std::move(d));
    }
  }

  const LintTree& tree_;
  const std::vector<std::string_view>& lines_;
  const StructTable& structs_;
  const bool check_names_;
  const grammar::GrammarInfo::WordSet& keywords_;
  std::vector<Scope> scopes_;
  std::vector<std::uint32_t> function_counts_, nd_counts_;  // running counts, one per scope
  // Name to the indices of the scopes defining it, ascending, innermost last. Lists may be left
  // empty, which defining_scope treats as undefined.
  std::unordered_map<std::string, std::vector<std::uint32_t>> where_;
  std::vector<Work> work_;
  std::vector<std::vector<Target>> pending_targets_;
  // Lambdas under re-check, innermost last; pushed and popped together with the sink of that
  // re-check.
  std::vector<NodeId> active_lambdas_;
  std::vector<Sink> sinks_;
};

}  // namespace scope_analysis_detail

StructTable build_struct_table(const LintTree& tree) {
  StructTable table;
  std::vector<NodeId> stack{tree.root()};
  while (!stack.empty()) {
    NodeId id = stack.back();
    stack.pop_back();
    // Children are pushed before the kind is tested, so structs nested in blocks or in other
    // structs are found too.
    for (NodeId c : tree.children(id)) stack.push_back(c);
    if (!tree.is(id, "struct_stmt")) continue;
    NodeId name = tree.field_child(id, "name");
    if (name == kNoNode) continue;
    StructInfo info;
    for (NodeId c : tree.children(id)) {
      if (tree.is(c, "struct_method")) {
        NodeId method = tree.first_child_of_kind(c, "identifier");
        if (method == kNoNode) continue;
        // A method counts as mutating when its subtree holds a setattr node whose base is self.
        // What methods called on self do is not looked into.
        bool mutates = false;
        std::vector<NodeId> search{c};
        while (!search.empty() && !mutates) {
          NodeId n = search.back();
          search.pop_back();
          // Inside a nested struct self refers to that struct, so its writes are not charged to
          // the outer method.
          if (n != c && tree.is(n, "struct_stmt")) continue;
          if (tree.is(n, "setattr")) {
            NodeId base = tree.first_named_child(n, true);
            if (base != kNoNode && tree.is(base, "identifier") && tree.raw_text(base) == "self") mutates = true;
          }
          for (NodeId k : tree.children(n)) search.push_back(k);
        }
        info.methods[tree.text(method)] = mutates;
      } else if (tree.is(c, "struct_extends")) {
        NodeId parent = tree.first_child_of_kind(c, "identifier");
        if (parent != kNoNode) info.parent = tree.text(parent);
      }
    }
    table[tree.text(name)] = std::move(info);
  }
  return table;
}

void lint_scope_analysis(const LintTree& tree, const std::vector<std::string_view>& lines,
                         const StructTable& structs, bool check_names, std::vector<Diagnostic>& out) {
  // The object lives for this one call and appends to out in the order of the walk, not sorted by
  // position.
  scope_analysis_detail::ScopeAnalysis(tree, lines, structs, check_names, out).run();
}

}  // namespace velmor::lint
