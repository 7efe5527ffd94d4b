// The adaptive forms of the VM's copy of the code against their generic instructions: each
// sequence of receivers runs through one code object whose sites adapt, and step by step through
// a second one with the profile on (observed, every instruction runs generic); results, errors
// and instruction counts must agree at every step, whatever the sites became meanwhile: a
// form's guard failing (another type, a type redefined in place, a receiver that is no struct,
// a hashed or captured instance) and the site going back and adapting again.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/vm/adaptive_forms.h"
#include "core/vm/inline_cache.h"
#include "core/vm/item_store_marks.h"
#include "runtime/frames/vm_function.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/struct_type_object.h"
#include "runtime/vm/adaptive/struct_method_sites.h"
#include "runtime/user_types/struct_construction.h"
#include "runtime/value/globals.h"
#include "runtime/vm/user_type_arms.h"
#include "vm_fixture.h"

namespace velmor::vm {
namespace {

using testing::make_code;
using Op = OpCode;

// One run of the code: the receiver or container, the value written and the key (words the
// fixture owns, shared for the run), and what to do first.
struct Step {
  const Value* receiver;
  Value value = kNil;
  std::function<void()> before = {};
  Value key = kNil;
};

// `a op k` of the binary operator `op` over the receiver (local 0) and the key (local 2).
testing::CodeSpec operator_code(OpCode op) {
  return testing::CodeSpec{.bytecode = {{Op::LoadLocal, 0}, {Op::LoadLocal, 2}, {op, 0}, {Op::Return, 0}},
                           .nlocals = 3, .nargs = 3};
}

// `if a op k { 1 } else { 0 }`: the comparison followed by its jump.
testing::CodeSpec operator_jump_code(OpCode op) {
  return testing::CodeSpec{.bytecode = {{Op::LoadLocal, 0}, {Op::LoadLocal, 2}, {op, 0}, {Op::JumpIfFalse, 6},
                                        {Op::LoadConst, 0}, {Op::Return, 0}, {Op::LoadConst, 1}, {Op::Return, 0}},
                           .constants = {small_int(1), small_int(0)}, .nlocals = 3, .nargs = 3};
}

// A run of the receiver or container `a` at the key `k`.
Step keyed(const Value* a, Value k) { return Step{a, kNil, {}, k}; }

// `n` runs of `step`.
std::vector<Step> repeated(Step step, int n) { return std::vector<Step>(n, step); }

// The runs of `a`, then those of `b`.
std::vector<Step> then(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AdaptiveFormTest : public testing::VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    structs::StructRegistry& registry = *machine().struct_registry;
    point_id_ = registry.define_struct_type({.name = "P", .fields = {{.name = "x"}, {.name = "y"}}});
    other_id_ = registry.define_struct_type({.name = "Q", .fields = {{.name = "y"}, {.name = "x"}}});
    typed_id_ = registry.define_struct_type(
        {.name = "T", .fields = {{.name = "x", .check = TypeAnnotation::builtin(0)}, {.name = "y"}}});
    point_ = registry.alloc_instance(point_id_, {small_int(1), small_int(2)});
    other_ = registry.alloc_instance(other_id_, {small_int(3), small_int(4)});
    typed_ = registry.alloc_instance(typed_id_, {small_int(5), small_int(6)});
    number_ = py_value("1");
    list_ = py_value("[0, 1, 2]");
    dict_ = py_value("{1: 'one'}");
    tuple_ = py_value("(0, 1)");
    text_ = py_value("'s'");
  }
  void TearDown() override {
    for (Value v : {point_, other_, typed_, number_, list_, dict_, tuple_, text_}) release(v);
    VmTest::TearDown();
  }

  // `r.y` of the first argument.
  static testing::CodeSpec read_field_code() {
    return {.bytecode = {{Op::LoadLocal, 0}, {Op::GetAttr, 0}, {Op::Return, 0}}, .names = {"y"}, .nlocals = 3,
            .nargs = 3};
  }
  // `r.x = v; r.x` of the two arguments.
  static testing::CodeSpec write_field_code() {
    return {.bytecode = {{Op::LoadLocal, 0},
                         {Op::LoadLocal, 1},
                         {Op::SetAttr, 0},
                         {Op::LoadLocal, 0},
                         {Op::GetAttr, 0},
                         {Op::Return, 0}},
            .names = {"x"},
            .nlocals = 3,
            .nargs = 3};
  }
  // `c[k + 0] = v; c` of the arguments c, v, k (the key an expression, as a store of a local
  // dict at a local key runs in a step of its own).
  static testing::CodeSpec store_item_code() {
    return {.bytecode = {{Op::LoadLocal, 0},
                         {Op::LoadLocal, 2},
                         {Op::LoadConst, 0},
                         {Op::Add, 0},
                         {Op::LoadLocal, 1},
                         {Op::SetItem, 0},
                         {Op::LoadLocal, 0},
                         {Op::Return, 0}},
            .constants = {small_int(0)},
            .nlocals = 3,
            .nargs = 3};
  }
  // `c[k] = v; c` of the arguments c, v, k, the value followed by a load it drops (so that the
  // store is no item-store mark's: such a run holds no PopTop).
  static testing::CodeSpec store_at_key_code() {
    return {.bytecode = {{Op::LoadLocal, 0},
                         {Op::LoadLocal, 2},
                         {Op::LoadLocal, 1},
                         {Op::LoadConst, 0},
                         {Op::PopTop, 0},
                         {Op::SetItem, 0},
                         {Op::LoadLocal, 0},
                         {Op::Return, 0}},
            .constants = {small_int(0)},
            .nlocals = 3,
            .nargs = 3};
  }
  // `c[k]` of the arguments c and k (the load of v between keeps the pair of loads from
  // becoming a fused read).
  static testing::CodeSpec read_item_code() {
    return {.bytecode = {{Op::LoadLocal, 0},
                         {Op::LoadLocal, 1},
                         {Op::PopTop, 0},
                         {Op::LoadLocal, 2},
                         {Op::GetItem, 0},
                         {Op::Return, 0}},
            .nlocals = 3,
            .nargs = 3};
  }

  // A new reference to a word the fixture owns.
  Value share(Value v) {
    if (v.is(Tag::Struct)) {
      machine().struct_registry->incref_instance(v.index());
      return v;
    }
    return clone_value(v);
  }

  // The instruction count and the result's repr() or the error of one run.
  std::string outcome(const CodeRef& code, const Step& step, bool observed) {
    machine().hooks.profile_enabled = observed ? 1 : 0;
    const uint64_t before = machine().instruction_count;
    RunResult r = call(code, {share(*step.receiver), share(step.value), share(step.key)});
    machine().hooks.profile_enabled = 0;
    std::string text = std::to_string(machine().instruction_count - before) + " instructions: ";
    if (!r) return text + r.error().text();
    PyRef object = to_pyobject(*r);
    release(*r);
    PyRef repr = PyRef::steal(PyObject_Repr(object.get()));
    return text + PyUnicode_AsUTF8(repr.get());
  }

  // Runs the steps through an adapting code object made from `layout` and an observed one, and
  // checks that they agree at every step; the adapting one is handed back.
  CodeRef agree(const testing::CodeSpec& layout, const std::vector<Step>& steps, const char* label) {
    CodeRef adapting = make_code(layout);
    CodeRef observed = make_code(layout);
    for (std::size_t k = 0; k < steps.size(); ++k) {
      if (steps[k].before) steps[k].before();
      EXPECT_EQ(outcome(adapting, steps[k], false), outcome(observed, steps[k], true)) << label << ", step " << k;
    }
    return adapting;
  }

  static OpCode op_at(const CodeRef& code, std::size_t at) { return code->run_bytecode.get()[at].op; }
  static const InlineCache& entry_at(const CodeRef& code, std::size_t at) { return code->run_bytecode.caches()[at]; }

  std::vector<Step> repeat(const Value* receiver, std::size_t n, Value value = kNil) {
    return std::vector<Step>(n, Step{receiver, value});
  }

  uint32_t point_id_ = 0, other_id_ = 0, typed_id_ = 0;
  Value point_ = kNil, other_ = kNil, typed_ = kNil, number_ = kNil;
  Value list_ = kNil, dict_ = kNil, tuple_ = kNil, text_ = kNil;
};

constexpr OpCode kGetAttrStruct = adaptive_opcode(AdaptiveForm::GetAttrStruct);
constexpr OpCode kSetAttrStruct = adaptive_opcode(AdaptiveForm::SetAttrStruct);
constexpr OpCode kSetItemList = adaptive_opcode(AdaptiveForm::SetItemList);
constexpr OpCode kGetItemSequence = adaptive_opcode(AdaptiveForm::GetItemSequence);
constexpr OpCode kGetItemDict = adaptive_opcode(AdaptiveForm::GetItemDict);
constexpr OpCode kSetItemDict = adaptive_opcode(AdaptiveForm::SetItemDict);
constexpr OpCode kCallMethodStruct = adaptive_opcode(AdaptiveForm::CallMethodStruct);
constexpr OpCode kCallMethodBuiltin = adaptive_opcode(AdaptiveForm::CallMethodBuiltin);
constexpr OpCode kLoadScopeGlobal = adaptive_opcode(AdaptiveForm::LoadScopeGlobal);
constexpr OpCode kAddWide = adaptive_opcode(AdaptiveForm::AddWide);
constexpr OpCode kSubWide = adaptive_opcode(AdaptiveForm::SubWide);
constexpr OpCode kMulWide = adaptive_opcode(AdaptiveForm::MulWide);
constexpr OpCode kModWide = adaptive_opcode(AdaptiveForm::ModWide);
constexpr OpCode kFloorDivWide = adaptive_opcode(AdaptiveForm::FloorDivWide);
constexpr OpCode kEqStr = adaptive_opcode(AdaptiveForm::EqStr);
constexpr OpCode kNeStr = adaptive_opcode(AdaptiveForm::NeStr);
constexpr OpCode kCallStruct = adaptive_opcode(AdaptiveForm::CallStruct);
constexpr OpCode kCallNative = adaptive_opcode(AdaptiveForm::CallNative);
constexpr OpCode kLtWide = adaptive_opcode(AdaptiveForm::LtWide);
constexpr OpCode kLeWide = adaptive_opcode(AdaptiveForm::LeWide);
constexpr OpCode kGtWide = adaptive_opcode(AdaptiveForm::GtWide);
constexpr OpCode kGeWide = adaptive_opcode(AdaptiveForm::GeWide);
constexpr OpCode kEqWide = adaptive_opcode(AdaptiveForm::EqWide);
constexpr OpCode kNeWide = adaptive_opcode(AdaptiveForm::NeWide);
constexpr OpCode kAddStr = adaptive_opcode(AdaptiveForm::AddStr);
constexpr OpCode kBuildDictStr = adaptive_opcode(AdaptiveForm::BuildDictStr);
constexpr OpCode kLtStr = adaptive_opcode(AdaptiveForm::LtStr);
constexpr OpCode kLeStr = adaptive_opcode(AdaptiveForm::LeStr);
constexpr OpCode kGtStr = adaptive_opcode(AdaptiveForm::GtStr);
constexpr OpCode kGeStr = adaptive_opcode(AdaptiveForm::GeStr);

// Reads at one site: which receivers come, what the site is at the end, and for which type.
TEST_F(AdaptiveFormTest, StructReadsAgreeWithGetAttrThroughAdaptingAndGoingBack) {
  struct Row {
    const char* label;
    std::vector<Step> steps;
    OpCode last;
    uint32_t kind;
  };
  const Row rows[] = {
      {"one type", repeat(&point_, 6), kGetAttrStruct, point_id_},
      // Another type with the field elsewhere: its reads miss until the site goes back, then
      // the site adapts to it.
      {"another type", then(repeat(&point_, 4), repeat(&other_, 60)), kGetAttrStruct, other_id_},
      {"types alternating", then(repeat(&point_, 3), {{&other_}, {&point_}, {&other_}, {&point_}}), kGetAttrStruct,
       point_id_},
      // Words that are no struct instance miss, and fail as GetAttr fails.
      {"a number", then(repeat(&point_, 4), repeat(&number_, 9)), Op::GetAttr, point_id_},
      {"never a struct", repeat(&number_, 6), Op::GetAttr, 0},
  };
  for (const Row& row : rows) {
    CodeRef code = agree(read_field_code(), row.steps, row.label);
    // The load before the read is the mark that reads a local instance's field in place.
    EXPECT_EQ(op_at(code, 0), Op::ItemOfLocal) << row.label;
    EXPECT_EQ(op_at(code, 1), row.last) << row.label;
    if (row.last != Op::GetAttr) {
      EXPECT_EQ(entry_at(code, 1).kind, row.kind) << row.label;
    }
  }
}

// A type replaced in place keeps its id: the field moved, and the site must not read the old
// slot (the registry's types version tells it).
TEST_F(AdaptiveFormTest, AStructTypeRedefinedInPlaceIsReadAfresh) {
  structs::StructRegistry& registry = *machine().struct_registry;
  Value old = registry.alloc_instance(point_id_, {small_int(1), small_int(2)});
  Value renewed = kNil;
  std::vector<Step> steps = repeat(&old, 4);
  steps.push_back({&renewed, kNil, [&] {
                     release(old);
                     old = kNil;
                     const uint32_t id = registry.define_struct_type({.name = "P", .fields = {{.name = "y"}, {.name = "x"}}});
                     ASSERT_EQ(id, point_id_) << "replaced in place";
                     renewed = registry.alloc_instance(id, {small_int(7), small_int(8)});
                   }});
  release(point_);  // the fixture's P goes too, so that the type can be replaced in place
  point_ = kNil;
  for (int k = 0; k < 40; ++k) steps.push_back({&renewed});
  CodeRef code = agree(read_field_code(), steps, "redefined");
  EXPECT_EQ(op_at(code, 1), kGetAttrStruct);
  EXPECT_EQ(entry_at(code, 1).version, registry.types_version());
  release(renewed);
}

// Writes at one site, with the refusals of the generic write: typed fields, hashed and captured
// instances.
TEST_F(AdaptiveFormTest, StructWritesAgreeWithSetAttrAndLeaveItsRefusalsToIt) {
  structs::StructRegistry& registry = *machine().struct_registry;
  auto hashed = [&](bool on) { registry.live_slot(point_.index())->hashed = on; };
  auto captured = [&](bool on) {
    machine().hooks.read_only_capture = on ? 1 : 0;
    machine().capture_watermark = registry.live_slot(point_.index())->serial;
  };
  struct Row {
    const char* label;
    std::vector<Step> steps;
    OpCode last;
  };
  const Row rows[] = {
      {"one type", {{&point_, small_int(1)}, {&point_, small_int(2)}, {&point_, small_int(3)}, {&point_, small_int(4)}},
       kSetAttrStruct},
      {"nil written", {{&point_, kNil}, {&point_, kNil}, {&point_, small_int(9)}, {&point_, kNil}}, kSetAttrStruct},
      {"another type",
       {{&point_, small_int(1)}, {&point_, small_int(2)}, {&point_, small_int(3)}, {&other_, small_int(4)},
        {&other_, small_int(5)}, {&point_, small_int(6)}},
       kSetAttrStruct},
      // A typed field keeps the generic write: it converts and refuses values.
      {"typed field", {{&typed_, small_int(1)}, {&typed_, small_int(2)}, {&typed_, kNil}, {&typed_, small_int(3)}},
       Op::SetAttr},
      {"hashed",
       {{&point_, small_int(1)}, {&point_, small_int(2)}, {&point_, small_int(3), [&] { hashed(true); }},
        {&point_, small_int(4), [&] { hashed(false); }}},
       kSetAttrStruct},
      {"captured",
       {{&point_, small_int(1)}, {&point_, small_int(2)}, {&point_, small_int(3), [&] { captured(true); }},
        {&point_, small_int(4), [&] { captured(false); }}},
       kSetAttrStruct},
      {"a number", {{&point_, small_int(1)}, {&point_, small_int(2)}, {&number_, small_int(3)}}, kSetAttrStruct},
  };
  for (const Row& row : rows) {
    CodeRef code = agree(write_field_code(), row.steps, row.label);
    EXPECT_EQ(op_at(code, 2), row.last) << row.label;
  }
}

// Item stores at one site: lists at indices in and out of range, other containers, values
// that are no plain words.
TEST_F(AdaptiveFormTest, ListStoresAgreeWithSetItem) {
  auto at = [&](const Value* c, Value v, int64_t k) { return Step{c, v, {}, small_int(k)}; };
  const Value sub_list = py_value("type('L', (list,), {})([1, 2])");
  struct Row {
    const char* label;
    std::vector<Step> steps;
    OpCode last;
  };
  const Row rows[] = {
      {"a list", {at(&list_, small_int(5), 0), at(&list_, small_int(6), 1), at(&list_, value_from_float(0.5), 2),
                  at(&list_, kNil, 0), at(&list_, value_from_bool(true), 1)},
       kSetItemList},
      {"from the end", {at(&list_, small_int(5), -1), at(&list_, small_int(6), -3), at(&list_, small_int(7), -3)},
       kSetItemList},
      {"out of range", {at(&list_, small_int(5), 0), at(&list_, small_int(6), 1), at(&list_, small_int(7), 3),
                        at(&list_, small_int(8), -4), at(&list_, small_int(9), 2)},
       kSetItemList},
      // A str value misses, and is stored as SetItem stores it.
      {"a str value", {at(&list_, small_int(5), 0), at(&list_, small_int(6), 1), at(&list_, text_, 2),
                       at(&list_, small_int(7), 2)},
       kSetItemList},
      // A dict at an int key in place of the list: the site goes back.
      {"a dict", [&] {
         std::vector<Step> s{at(&list_, small_int(5), 0), at(&list_, small_int(6), 1)};
         for (int k = 0; k < 12; ++k) s.push_back(at(&dict_, small_int(k), 1));
         return s;
       }(),
       Op::SetItem},
      {"a tuple", {at(&tuple_, small_int(5), 0), at(&tuple_, small_int(6), 0), at(&tuple_, small_int(7), 0)},
       Op::SetItem},
      {"a number", {at(&list_, small_int(5), 0), at(&list_, small_int(6), 1), at(&number_, small_int(7), 0)},
       kSetItemList},
      // Objects stored as they are: tuples, a list into itself, from the end and out of range.
      {"tuple values", {at(&list_, tuple_, 0), at(&list_, tuple_, 1), at(&list_, tuple_, -1), at(&list_, text_, 3),
                        at(&list_, tuple_, -4), at(&list_, small_int(2), 0)},
       kSetItemList},
      {"a list into itself", {at(&list_, list_, 0), at(&list_, list_, 1), at(&list_, list_, 2)}, kSetItemList},
      {"a tuple in the list's place", {at(&list_, tuple_, 0), at(&list_, tuple_, 1), at(&tuple_, tuple_, 0),
                                       at(&tuple_, small_int(1), 1), at(&list_, tuple_, 2)},
       kSetItemList},
      {"a list subclass", repeated(at(&sub_list, tuple_, 1), 4), Op::SetItem},
      {"a list form meets a subclass", then(repeated(at(&list_, tuple_, 1), 3), repeated(at(&sub_list, tuple_, -1), 12)),
       Op::SetItem},
      // After the wait the site adapts again, to tuple values as well.
      {"re-adapting", then(then(repeated(at(&list_, tuple_, 1), 2), repeated(at(&dict_, tuple_, 1), 12)),
                           repeated(at(&list_, tuple_, 0), 40)),
       kSetItemList},
  };
  for (const Row& row : rows) {
    CodeRef code = agree(store_item_code(), row.steps, row.label);
    EXPECT_EQ(op_at(code, 5), row.last) << row.label;
  }
  release(sub_list);
}

// Item reads at one site: lists and tuples at indices in and out of range, dicts at present
// and missing str keys, containers that take the place of another, subclasses, items that are
// no plain word.
TEST_F(AdaptiveFormTest, ItemReadsAgreeWithGetItem) {
  const Value record = py_value("{'s': 'one', 't': 2.5, 'u': None, 'v': True, 1: [1]}");
  const Value missing = py_value("'z'");
  const Value other_key = py_value("'t'");
  const Value none_key = py_value("'u'");
  const Value bool_key = py_value("'v'");
  const Value mixed = py_value("[0.5, 'a', True, None, 2 ** 70]");
  const Value numbers = py_value("(1.5, float('nan'), False, -0.0, 1e308 * 10)");
  const Value sub_dict = py_value("type('D', (dict,), {})(s=1)");
  const Value sub_list = py_value("type('L', (list,), {})([1, 2])");
  // Characters of every width: Latin-1 ones are Python's shared strs, the others are made.
  const Value word = py_value("'w\u00f6r\u4e2d\U0001f600'");
  const Value sub_str = py_value("type('S', (str,), {'__getitem__': lambda s, i: 'mine'})('str')");
  const Value int_keyed = py_value("{-1: 'a', -2: 'b', 2 ** 40: 'c', -(2 ** 40): 'd', 0: 'z'}");
  auto at = [&](const Value* c, int64_t k) { return Step{c, kNil, {}, small_int(k)}; };
  struct Row {
    const char* label;
    std::vector<Step> steps;
    OpCode last;
  };
  const Row rows[] = {
      {"a list", {at(&list_, 0), at(&list_, 1), at(&list_, 2), at(&list_, 0)}, kGetItemSequence},
      {"from the end", {at(&list_, -1), at(&list_, -3), at(&tuple_, -2), at(&list_, -3)}, kGetItemSequence},
      {"a tuple", {at(&tuple_, 0), at(&tuple_, 1), at(&tuple_, 1)}, kGetItemSequence},
      // Out of range: IndexError, as GetItem raises it.
      {"out of range", {at(&list_, 0), at(&list_, 1), at(&list_, 3), at(&list_, -4), at(&tuple_, 2), at(&list_, 2)},
       kGetItemSequence},
      // Items that need more than the table (a float, a bool, a big int) miss and read as
      // GetItem reads them.
      {"items no plain word",
       {at(&mixed, 1), at(&mixed, 3), at(&mixed, 0), at(&mixed, 2), at(&mixed, 4), at(&mixed, 1)},
       kGetItemSequence},
      // Floats and bools read straight out of their objects; a NaN keeps its object.
      {"float and bool items", {at(&numbers, 0), at(&numbers, 0), at(&numbers, 1), at(&numbers, 2), at(&numbers, -1),
                                at(&numbers, 3), at(&numbers, 4), at(&numbers, 0)},
       kGetItemSequence},
      {"a dict", {keyed(&record, text_), keyed(&record, text_), keyed(&record, other_key), keyed(&record, text_)}, kGetItemDict},
      // A missing key fails with Python's own KeyError at the form as at GetItem.
      {"a missing key", {keyed(&record, text_), keyed(&record, text_), keyed(&record, missing), keyed(&record, text_)},
       kGetItemDict},
      {"items of the dict no plain word",
       {keyed(&record, text_), keyed(&record, text_), keyed(&record, none_key), keyed(&record, bool_key)},
       kGetItemDict},
      // A dict at an int key in place of the list: the site goes back, and waits.
      {"a dict in place of a list", then({at(&list_, 0), at(&list_, 1)}, repeated(at(&dict_, 1), 12)), Op::GetItem},
      // A key of another type at a dict: a tuple key misses, a list key fails as at GetItem.
      {"other keys", then({keyed(&record, text_), keyed(&record, text_)}, {keyed(&record, tuple_), keyed(&record, list_)}),
       kGetItemDict},
      {"a list in place of a dict", then({keyed(&record, text_), keyed(&record, text_)}, repeated(at(&list_, 1), 12)),
       Op::GetItem},
      // After the wait the site adapts to what comes now.
      {"re-adapting",
       then(then({at(&list_, 0), at(&list_, 1)}, repeated(keyed(&record, text_), 12)), repeated(keyed(&record, text_), 30)),
       kGetItemDict},
      {"a dict at an int key", {at(&record, 1), at(&record, 1), at(&dict_, 1), at(&dict_, 2), at(&record, 1)},
       kGetItemDict},
      {"str and int keys", {at(&record, 1), at(&record, 1), keyed(&record, text_), keyed(&record, other_key), at(&dict_, -1)},
       kGetItemDict},
      // -1 and -2 share Python's hash; the form looks int keys up by the hash it knows.
      {"int keys of one hash", {at(&int_keyed, -1), at(&int_keyed, -2), at(&int_keyed, -1), at(&int_keyed, 1LL << 40),
                                at(&int_keyed, -(1LL << 40)), at(&int_keyed, 0), at(&int_keyed, 3), at(&int_keyed, -2)},
       kGetItemDict},
      {"a dict subclass", repeated(keyed(&sub_dict, text_), 6), Op::GetItem},
      {"a list subclass", repeated(at(&sub_list, 1), 6), Op::GetItem},
      {"a dict form meets a subclass", then(repeated(keyed(&record, text_), 3), repeated(keyed(&sub_dict, text_), 3)),
       kGetItemDict},
      {"a list form meets a subclass", then(repeated(at(&list_, 1), 3), repeated(at(&sub_list, -1), 3)), kGetItemSequence},
      {"a number", {at(&list_, 0), at(&list_, 1), at(&number_, 0), keyed(&record, number_)}, kGetItemSequence},
      {"a str", {at(&word, 0), at(&word, 1), at(&word, 3), at(&word, 4), at(&word, -1), at(&word, -5), at(&text_, 0)},
       kGetItemSequence},
      // Out of range and a key that is no int: IndexError and TypeError, as GetItem raises them.
      {"a str out of range", {at(&word, 0), at(&word, 0), at(&word, 5), at(&word, -6), keyed(&word, text_), at(&word, 2)},
       kGetItemSequence},
      {"a str subclass", repeated(at(&sub_str, 0), 6), Op::GetItem},
      {"a str form meets a subclass", then(repeated(at(&word, 1), 3), repeated(at(&sub_str, 1), 3)), kGetItemSequence},
      // One form reads lists, tuples and strs: a site that meets them in turn keeps it.
      {"a list in place of a str", then(repeated(at(&word, 1), 3), repeated(at(&list_, 1), 12)), kGetItemSequence},
      {"a str in place of a list", then(repeated(at(&list_, 1), 3), repeated(at(&word, 1), 12)), kGetItemSequence},
      // A dict there sends the site back; after the wait it adapts to strs again.
      {"a dict in place of a str", then(repeated(at(&word, 1), 3), repeated(at(&dict_, 1), 12)), Op::GetItem},
      {"re-adapting to strs", then(then(repeated(at(&word, 1), 3), repeated(at(&dict_, 1), 12)), repeated(at(&word, -2), 30)),
       kGetItemSequence},
  };
  for (const Row& row : rows) {
    CodeRef code = agree(read_item_code(), row.steps, row.label);
    EXPECT_EQ(op_at(code, 4), row.last) << row.label;
  }
  for (Value v : {record, missing, other_key, none_key, bool_key, mixed, numbers, sub_dict, sub_list, word, sub_str,
                  int_keyed})
    release(v);
}

// Method calls at one site `r.get(v)`: types whose `get` is a method (reading the receiver's
// field, or `super`), a field of that name, a static method, words that are no struct, calls
// with too few arguments, and a type redefined in place with its method turned into a field.
TEST_F(AdaptiveFormTest, StructMethodCallsAgreeWithCallMethod) {
  structs::StructRegistry& registry = *machine().struct_registry;
  // get(self, v) => self.n + v; the other type's get(self, v) => v; one that names super.
  CodeRef plus = make_code({.bytecode = {{Op::LoadLocal, 0}, {Op::GetAttr, 0}, {Op::LoadLocal, 1}, {Op::Add, 0},
                                         {Op::Return, 0}},
                            .names = {"n"}, .nlocals = 2, .nargs = 2});
  CodeRef second = make_code({.bytecode = {{Op::LoadLocal, 1}, {Op::Return, 0}}, .nlocals = 2, .nargs = 2});
  CodeRef with_super = make_code({.bytecode = {{Op::LoadLocal, 1}, {Op::Return, 0}}, .names = {"super"},
                                  .nlocals = 2, .nargs = 2});
  auto type = [&](const char* name, const char* field, CodeRef method, bool is_static = false) {
    structs::StructType t{.name = name, .fields = {{.name = field}}};
    if (method) (is_static ? t.static_methods : t.methods).emplace("get", new_vm_function(method, nullptr, PyRef()));
    return registry.define_struct_type(std::move(t));
  };
  const uint32_t m_id = type("M", "n", plus), n_id = type("N", "n", second), s_id = type("S", "n", with_super);
  const uint32_t f_id = type("F", "get", CodeRef()), k_id = type("K", "n", second, true);
  Value m = registry.alloc_instance(m_id, {small_int(10)});
  const Value n = registry.alloc_instance(n_id, {small_int(20)});
  const Value with_s = registry.alloc_instance(s_id, {small_int(30)});
  const Value f = registry.alloc_instance(f_id, {small_int(40)});
  const Value k = registry.alloc_instance(k_id, {small_int(50)});
  const testing::CodeSpec site = {
      .bytecode = {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::CallMethod, 1}, {Op::Return, 0}},
      .names = {"get"}, .nlocals = 3, .nargs = 3};
  const testing::CodeSpec bare_site = {.bytecode = {{Op::LoadLocal, 0}, {Op::CallMethod, 0}, {Op::Return, 0}},
                                       .names = {"get"}, .nlocals = 3, .nargs = 3};
  auto times = [](const Value* r, int count, int64_t v = 1) {
    return std::vector<Step>(count, Step{r, small_int(v)});
  };
  struct Row {
    const char* label;
    testing::CodeSpec layout;
    std::vector<Step> steps;
    OpCode last;
    uint32_t kind;
  };
  const Row rows[] = {
      {"one type", site, then(times(&m, 2, 1), times(&m, 4, 7)), kCallMethodStruct, m_id},
      // Another type with a method of the name: its calls miss until the site goes back, then
      // the site adapts to it.
      {"another type", site, then(times(&m, 4), times(&n, 60)), kCallMethodStruct, n_id},
      {"types alternating", site, then(times(&m, 3), {{&n, small_int(2)}, {&m, small_int(3)}, {&n, small_int(4)}}),
       kCallMethodStruct, m_id},
      {"a method reading super", site, times(&with_s, 5), kCallMethodStruct, s_id},
      // A field of the name is called as the generic call calls it (an int: not callable).
      {"a field of the name", site, times(&f, 5), Op::CallMethod, 0},
      {"a static method", site, times(&k, 5), Op::CallMethod, 0},
      {"a field after a method", site, then(times(&m, 3), times(&f, 12)), Op::CallMethod, 0},
      // Words that are no struct instance miss, and fail as CallMethod fails.
      {"a number", site, then(times(&m, 3), times(&number_, 3)), kCallMethodStruct, m_id},
      {"a list", site, then(times(&m, 3), {{&list_, small_int(1)}}), kCallMethodStruct, m_id},
      // Too few arguments: the parameter stays nil, at the form as at the generic call.
      {"too few arguments", bare_site, times(&m, 5), kCallMethodStruct, m_id},
  };
  // A method frame entered from the form holds its method for as long as it runs, and its
  // receiver: every count either takes is given back at the return.
  PyRef m_method = registry.find_method(m_id, "get");
  ASSERT_TRUE(m_method);
  const Py_ssize_t m_counts = Py_REFCNT(m_method.get());
  const uint32_t m_instance_counts = registry.live_slot(m.index())->refcount.load();
  for (const Row& row : rows) {
    CodeRef code = agree(row.layout, row.steps, row.label);
    const std::size_t at = row.layout.bytecode.size() - 2;
    EXPECT_EQ(op_at(code, at), row.last) << row.label;
    if (row.last != Op::CallMethod) {
      EXPECT_EQ(entry_at(code, at).kind, row.kind) << row.label;
    }
    EXPECT_EQ(Py_REFCNT(m_method.get()), m_counts) << row.label;
    EXPECT_EQ(registry.live_slot(m.index())->refcount.load(), m_instance_counts) << row.label;
  }
  m_method = PyRef();

  // The receiver's load of `r.m(v)` is marked for the fused `d.get(k)` read: a site of another
  // name that settled on a struct type loads it plainly from then on, a `get` keeps the mark (a
  // dict may come there yet).
  structs::StructType adder{.name = "A", .fields = {{.name = "n"}}};
  adder.methods.emplace("add", new_vm_function(plus, nullptr, PyRef()));
  Value a = registry.alloc_instance(registry.define_struct_type(std::move(adder)), {small_int(5)});
  testing::CodeSpec add_site = site;
  add_site.names = {"add"};
  const struct {
    const char* label;
    testing::CodeSpec layout;
    const Value* receiver;
    OpCode load;
  } marks[] = {{"get", site, &m, Op::ItemOfLocal}, {"another name", add_site, &a, Op::LoadLocal}};
  for (const auto& mark : marks) {
    CodeRef marked = agree(mark.layout, times(mark.receiver, 6, 2), mark.label);
    EXPECT_EQ(op_at(marked, 2), kCallMethodStruct) << mark.label;
    EXPECT_EQ(op_at(marked, 0), mark.load) << mark.label;
  }
  release(a);

  // M replaced in place (no instance left) by a type whose `get` is a field: the site must not
  // enter the old method, whose type's table is gone.
  Value renewed = kNil;
  std::vector<Step> steps = times(&m, 4);
  steps.push_back({&renewed, small_int(1), [&] {
                     release(m);
                     m = kNil;
                     const uint32_t id = type("M", "get", CodeRef());
                     ASSERT_EQ(id, m_id) << "replaced in place";
                     renewed = registry.alloc_instance(id, {small_int(9)});
                   }});
  for (int j = 0; j < 20; ++j) steps.push_back({&renewed, small_int(1)});
  CodeRef code = agree(site, steps, "redefined with a field");
  EXPECT_EQ(op_at(code, 2), Op::CallMethod);

  // The site remembers the method itself: P replaced in place by a type whose `get` is another
  // method must have the new one called (v), never the remembered one (self.n + v).
  const uint32_t p_id = type("P", "n", plus);
  Value p = registry.alloc_instance(p_id, {small_int(100)});
  Value replaced = kNil;
  std::vector<Step> calls = times(&p, 4, 2);
  calls.push_back({&replaced, small_int(3), [&] {
                     release(p);
                     p = kNil;
                     const uint32_t id = type("P", "n", second);
                     ASSERT_EQ(id, p_id) << "replaced in place";
                     replaced = registry.alloc_instance(id, {small_int(100)});
                   }});
  for (int j = 0; j < 40; ++j) calls.push_back({&replaced, small_int(4)});
  CodeRef recalled = agree(site, calls, "method replaced in place");
  EXPECT_EQ(op_at(recalled, 2), kCallMethodStruct);
  EXPECT_NE(entry_at(recalled, 2).flags & adaptive::kMethodRemembered, 0);
  for (Value v : {renewed, replaced, n, with_s, f, k}) release(v);
}

// Method calls `r.name(v)` at one site on built-in receivers: the exact type the site met, another
// type with a method of the name, a subclass, errors raised by the method, a struct instance,
// and the calls the generic instruction answers in place.
TEST_F(AdaptiveFormTest, BuiltinMethodCallsAgreeWithCallMethod) {
  const Value sub_list = py_value("type('L', (list,), {})([1, 2])");
  const Value words = py_value("'a b a'");
  const Value letter = py_value("'a'");
  auto site = [](const char* name) {
    return testing::CodeSpec{.bytecode = {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::CallMethod, 1}, {Op::Return, 0}},
                             .names = {name}, .nlocals = 3, .nargs = 3};
  };
  const Value sub_dict = py_value("type('D', (dict,), {})({1: 'x'})");
  const Value grown = py_value("[]");
  const Value kinds = py_value("{1: 2.5, 2: float('nan'), 3: 2 ** 70, 4: None, 5: 'five', 6: -6}");
  // `r.m()` and `r.m(v, k, k)` of the arguments r, v, k.
  auto site0 = [](const char* name) {
    return testing::CodeSpec{.bytecode = {{Op::LoadLocal, 0}, {Op::CallMethod, 0}, {Op::Return, 0}},
                             .names = {name}, .nlocals = 3, .nargs = 3};
  };
  // `r.get(v + 0)` and `r.get(v + 0, k)`: a key that is no load.
  auto get_site = [](bool with_default) {
    testing::CodeSpec spec{.bytecode = {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadConst, 0}, {Op::Add, 0}},
                           .constants = {small_int(0)}, .names = {"get"}, .nlocals = 3, .nargs = 3};
    if (with_default) spec.bytecode.push_back({Op::LoadLocal, 2});
    spec.bytecode.push_back({Op::CallMethod, with_default ? 2u : 1u});
    spec.bytecode.push_back({Op::Return, 0});
    return spec;
  };
  auto site3 = [](const char* name) {
    return testing::CodeSpec{.bytecode = {{Op::LoadLocal, 0},
                                          {Op::LoadLocal, 1},
                                          {Op::LoadLocal, 2},
                                          {Op::LoadLocal, 2},
                                          {Op::CallMethod, 3},
                                          {Op::Return, 0}},
                             .names = {name}, .nlocals = 3, .nargs = 3};
  };
  auto times = [](const Value* r, int count, Value v, Value k = kNil) {
    return std::vector<Step>(count, Step{r, v, {}, k});
  };
  struct Row {
    const char* label;
    testing::CodeSpec layout;
    std::vector<Step> steps;
    OpCode last;
  };
  const Row rows[] = {
      {"a list", site("count"), then(times(&list_, 2, small_int(1)), times(&list_, 3, small_int(7))),
       kCallMethodBuiltin},
      {"a str", site("count"), times(&words, 4, letter), kCallMethodBuiltin},
      // A tuple where a list was: its calls miss until the site goes back, then it waits.
      {"a tuple after a list", site("count"), then(times(&list_, 3, small_int(1)), times(&tuple_, 12, small_int(1))),
       Op::CallMethod},
      {"re-adapting", site("count"), then(times(&list_, 3, small_int(1)), times(&tuple_, 40, small_int(0))),
       kCallMethodBuiltin},
      {"a subclass", site("count"), times(&sub_list, 6, small_int(1)), Op::CallMethod},
      {"a list form meets a subclass", site("count"),
       then(times(&list_, 3, small_int(1)), times(&sub_list, 3, small_int(2))), kCallMethodBuiltin},
      // The method's own errors, with the same texts: a value not in the list, a str argument
      // of the wrong type.
      {"errors", site("index"),
       {{&list_, small_int(1)}, {&list_, small_int(2)}, {&list_, small_int(9)}, {&list_, text_}, {&list_, small_int(0)}},
       kCallMethodBuiltin},
      {"a wrong argument", site("count"), then(times(&words, 3, letter), {{&words, small_int(1)}}), kCallMethodBuiltin},
      {"a str form meets a list and a struct", site("count"),
       then(times(&words, 3, letter), {{&list_, letter}, {&point_, letter}, {&words, words}}), kCallMethodBuiltin},
      // Receivers that are no built-in object miss, and fail as CallMethod fails.
      {"a struct and a number", site("count"),
       then(times(&list_, 3, small_int(1)), {{&point_, small_int(1)}, {&number_, small_int(1)}}), kCallMethodBuiltin},
      {"no such method", site("nothing"), times(&list_, 4, small_int(1)), Op::CallMethod},
      // `get` of loaded words is answered at its loads, in one step.
      {"get", site("get"), times(&dict_, 5, small_int(1)), Op::CallMethod},
      // `get` at a key expression and `append` are answered in place by the form, as the
      // generic instruction answers them: a key found and one missing, a default, a subclass,
      // too many arguments, appends, then a tuple.
      {"get of an expression", get_site(false), times(&dict_, 5, small_int(1)), kCallMethodBuiltin},
      {"get of a missing key", get_site(false), then(times(&dict_, 3, small_int(1)), times(&dict_, 2, small_int(2))),
       kCallMethodBuiltin},
      {"get with a default", get_site(true), times(&dict_, 4, small_int(5), small_int(7)), kCallMethodBuiltin},
      {"get with a default found", get_site(true),
       then(times(&dict_, 3, small_int(9), letter), times(&dict_, 2, small_int(1), letter)), kCallMethodBuiltin},
      {"get with too many arguments", site3("get"), times(&dict_, 4, small_int(1), small_int(0)), kCallMethodBuiltin},
      {"a dict form meets a subclass", get_site(false),
       then(times(&dict_, 3, small_int(1)), times(&sub_dict, 3, small_int(1))), kCallMethodBuiltin},
      {"append", site("append"), times(&grown, 4, letter), kCallMethodBuiltin},
      {"append on a tuple", site("append"), then(times(&grown, 3, small_int(1)), times(&tuple_, 2, small_int(1))),
       kCallMethodBuiltin},
      // The conventions of the methods called straight: no arguments (also given one, which
      // fails as Python fails it), one object, fast calls with and without keywords.
      {"no arguments", site0("upper"), times(&words, 4, kNil), kCallMethodBuiltin},
      {"no arguments given one", site("upper"), times(&words, 4, letter), kCallMethodBuiltin},
      {"a fast call with keywords", site0("split"), times(&words, 4, kNil), kCallMethodBuiltin},
      // Without arguments: a receiver of another type or a struct misses, a method that needs
      // an argument fails as Python fails it, and a result that is no plain object (a view) is
      // converted.
      {"no arguments on another type", site0("upper"),
       then(times(&words, 3, kNil), {{&list_, kNil}, {&point_, kNil}, {&words, kNil}}), kCallMethodBuiltin},
      {"no arguments where one is needed", site0("count"), times(&list_, 4, kNil), kCallMethodBuiltin},
      {"no arguments, a view", site0("keys"), times(&dict_, 4, kNil), kCallMethodBuiltin},
      {"a fast call", site("index"), times(&list_, 4, small_int(2)), kCallMethodBuiltin},
      // Results of every kind: a bool, then the items of a dict found again (nothing changes):
      // a float, a NaN, an int past the small ints, nil, a str, a small int.
      {"a bool result", site("startswith"), then(times(&words, 3, letter), times(&words, 2, text_)), kCallMethodBuiltin},
      {"results of every kind", site("setdefault"),
       {{&kinds, small_int(1)}, {&kinds, small_int(1)}, {&kinds, small_int(2)}, {&kinds, small_int(3)},
        {&kinds, small_int(4)}, {&kinds, small_int(5)}, {&kinds, small_int(6)}, {&kinds, small_int(1)}},
       kCallMethodBuiltin},
  };
  for (const Row& row : rows) {
    CodeRef code = agree(row.layout, row.steps, row.label);
    EXPECT_EQ(op_at(code, row.layout.bytecode.size() - 2), row.last) << row.label;
  }
  // `r.m(v).n()`: the second call runs on the first's result in the same step once both
  // adapted; a second call that fails reports its own error, and a result of another type
  // leaves the second call to its own site (which then misses).
  auto chain_site = [](const char* first, const char* second) {
    return testing::CodeSpec{.bytecode = {{Op::LoadLocal, 0},
                                          {Op::LoadLocal, 1},
                                          {Op::CallMethod, 1},
                                          {Op::CallMethod, 1u << 16},
                                          {Op::Return, 0}},
                             .names = {first, second}, .nlocals = 3, .nargs = 3};
  };
  const Value blank = py_value("'  '");
  const Value five = small_int(5);
  const struct {
    const char* label;
    testing::CodeSpec layout;
    std::vector<Step> steps;
  } chains[] = {
      {"a chain", chain_site("strip", "upper"), times(&words, 6, letter)},
      {"a chain whose second call fails", chain_site("split", "pop"),
       then(times(&words, 4, kNil), then(times(&blank, 2, kNil), times(&words, 2, kNil)))},
      {"a chain meeting another type", chain_site("setdefault", "upper"),
       then(times(&kinds, 4, five), then(times(&kinds, 2, small_int(1)), times(&kinds, 3, five)))},
  };
  for (const auto& chain : chains) {
    CodeRef code = agree(chain.layout, chain.steps, chain.label);
    EXPECT_EQ(op_at(code, 2), kCallMethodBuiltin) << chain.label;
    EXPECT_EQ(op_at(code, 3), kCallMethodBuiltin) << chain.label;
  }
  // `f(r.m())` and `f(r.m(v))` with the callee f in local 2: `len` of a sized result of a call
  // without arguments (a view too) is answered with the method's call; any other callee, a
  // result without a size read in place (a bool) or a call with arguments goes on to the Call as
  // compiled.
  auto call_of_site = [](const char* name, bool with_argument) {
    testing::CodeSpec spec{.bytecode = {{Op::LoadLocal, 2}, {Op::LoadLocal, 0}}, .names = {name}, .nlocals = 3,
                           .nargs = 3};
    if (with_argument) spec.bytecode.push_back({Op::LoadLocal, 1});
    spec.bytecode.push_back({Op::CallMethod, with_argument ? 1u : 0u});
    spec.bytecode.push_back({Op::Call, 1});
    spec.bytecode.push_back({Op::Return, 0});
    return spec;
  };
  const Value len = py_value("len");
  const Value str = py_value("str");
  auto called = [&](const Value* r, int count, Value v, const Value& callee) { return times(r, count, v, callee); };
  const struct {
    const char* label;
    testing::CodeSpec layout;
    std::vector<Step> steps;
  } sized[] = {
      {"len of a str", call_of_site("upper", false), called(&words, 5, kNil, len)},
      {"len of a list", call_of_site("split", false), called(&words, 5, kNil, len)},
      {"len of a copy", call_of_site("copy", false), called(&dict_, 5, kNil, len)},
      {"len of a bool", call_of_site("isalpha", false), called(&words, 5, kNil, len)},
      {"len after an argument", call_of_site("split", true), called(&words, 5, letter, len)},
      {"len of a view", call_of_site("keys", false), called(&dict_, 5, kNil, len)},
      {"another callee", call_of_site("upper", false), then(called(&words, 3, kNil, len), called(&words, 3, kNil, str))},
  };
  for (const auto& row : sized) {
    CodeRef code = agree(row.layout, row.steps, row.label);
    EXPECT_EQ(op_at(code, row.layout.bytecode.size() - 3), kCallMethodBuiltin) << row.label;
  }
  release(len);
  release(str);
  // The receiver's load of `r.m(v)` is marked for the fused `d.get(k)` read; a site of another
  // name that adapted loads it plainly from then on, a `get` keeps the mark.
  for (const char* name : {"count", "get"}) {
    CodeRef code = agree(site(name), name[0] == 'g' ? times(&dict_, 5, small_int(1)) : times(&list_, 5, small_int(1)),
                         name);
    EXPECT_EQ(op_at(code, 0), name[0] == 'g' ? Op::ItemOfLocal : Op::LoadLocal) << name;
  }
  // Every append reached the list, once.
  PyRef appended = to_pyobject(grown);
  EXPECT_EQ(PyList_GET_SIZE(appended.get()), 14);
  appended = PyRef();
  for (Value v : {sub_list, words, letter, sub_dict, grown, kinds, blank}) release(v);
}

// Item stores into dicts at one site: str and small int keys (an expression's, or a local's),
// values of every kind, containers that take the place of the dict, subclasses, keys of
// another type, an unhashable key, and a site that goes back and adapts again.
TEST_F(AdaptiveFormTest, DictStoresAgreeWithSetItem) {
  const Value record = py_value("{'s': 0, 't': 1}");
  const Value other_key = py_value("'t'");
  const Value new_key = py_value("'n'");
  const Value sub_dict = py_value("type('D', (dict,), {})(s=1)");
  const Value big = py_value("2 ** 70");
  const Value int_keyed = py_value("{}");
  auto by = [&](const Value* c, Value k, Value v) { return Step{c, v, {}, k}; };
  auto at = [&](const Value* c, int64_t k, Value v) { return Step{c, v, {}, small_int(k)}; };
  struct Row {
    const char* label;
    testing::CodeSpec layout;
    std::vector<Step> steps;
    OpCode last;
  };
  const std::size_t store = 5;
  const Row rows[] = {
      {"str keys", store_at_key_code(),
       {by(&record, text_, small_int(1)), by(&record, text_, small_int(2)), by(&record, other_key, small_int(3)),
        by(&record, new_key, small_int(4))},
       kSetItemDict},
      // Values that are Python objects, numbers, nil, a struct instance, a big integer.
      {"values of every kind", store_at_key_code(),
       {by(&record, text_, text_), by(&record, text_, value_from_float(0.5)), by(&record, other_key, kNil),
        by(&record, text_, point_), by(&record, other_key, big), by(&record, text_, list_),
        by(&record, text_, value_from_bool(false))},
       kSetItemDict},
      // The key an expression (`k + 0`) at int keys.
      {"int keys", store_item_code(),
       {at(&dict_, 1, small_int(5)), at(&dict_, 2, small_int(6)), at(&dict_, -3, text_), at(&dict_, 1, kNil)},
       kSetItemDict},
      {"str and int keys", store_at_key_code(),
       {by(&record, text_, small_int(1)), by(&record, text_, small_int(2)), at(&record, 7, small_int(3)),
        by(&record, other_key, small_int(4))},
       kSetItemDict},
      // -1 and -2 share Python's hash: two keys still, each stored by the hash the form knows.
      {"int keys of one hash", store_item_code(),
       {at(&int_keyed, -1, small_int(1)), at(&int_keyed, -2, small_int(2)), at(&int_keyed, -1, small_int(3)),
        at(&int_keyed, 1LL << 40, small_int(4)), at(&int_keyed, -(1LL << 40), small_int(5)),
        at(&int_keyed, -2, small_int(6))},
       kSetItemDict},
      // Int values past the small ones, one stored at each key in turn (the object the form
      // shares between them) and then others, each side of the small ints.
      {"int values repeated", store_at_key_code(),
       {by(&record, text_, small_int(300)), by(&record, other_key, small_int(300)), by(&record, new_key, small_int(300)),
        by(&record, text_, small_int(301)), by(&record, other_key, small_int(1LL << 40)),
        by(&record, new_key, small_int(-6)), by(&record, text_, small_int(257)), by(&record, other_key, small_int(256)),
        by(&record, new_key, small_int(257))},
       kSetItemDict},
      // An unhashable key fails with Python's TypeError at the form as at SetItem; a tuple key
      // misses and is stored as SetItem stores it.
      {"other keys", store_at_key_code(),
       then({by(&record, text_, small_int(1)), by(&record, text_, small_int(2))},
            {by(&record, list_, small_int(3)), by(&record, tuple_, small_int(4)), by(&record, text_, small_int(5))}),
       kSetItemDict},
      {"an unhashable key first", store_at_key_code(), repeated(by(&record, list_, small_int(1)), 6), Op::SetItem},
      // A list in place of the dict: the site goes back, and waits.
      {"a list in place of a dict", store_item_code(),
       then({at(&dict_, 1, small_int(1)), at(&dict_, 1, small_int(2))}, repeated(at(&list_, 1, small_int(3)), 12)),
       Op::SetItem},
      {"a dict in place of a list", store_item_code(),
       then({at(&list_, 1, small_int(1)), at(&list_, 1, small_int(2))}, repeated(at(&dict_, 1, small_int(3)), 12)),
       Op::SetItem},
      {"a dict subclass", store_at_key_code(), repeated(by(&sub_dict, text_, small_int(1)), 6), Op::SetItem},
      {"a dict form meets a subclass", store_at_key_code(),
       then(repeated(by(&record, text_, small_int(1)), 3), repeated(by(&sub_dict, text_, small_int(2)), 3)), kSetItemDict},
      {"a number", store_at_key_code(),
       {by(&record, text_, small_int(1)), by(&record, text_, small_int(2)), by(&number_, text_, small_int(3))},
       kSetItemDict},
      // After the wait the site adapts to what comes now.
      {"re-adapting", store_item_code(),
       then(then({at(&list_, 1, small_int(1)), at(&list_, 1, small_int(2))}, repeated(at(&dict_, 1, small_int(3)), 12)),
            repeated(at(&dict_, 2, small_int(4)), 30)),
       kSetItemDict},
  };
  for (const Row& row : rows) {
    CodeRef code = agree(row.layout, row.steps, row.label);
    EXPECT_NE(op_at(code, 0), kStoreItemOfLocalsOp) << row.label;
    EXPECT_EQ(op_at(code, store), row.last) << row.label;
  }
  for (Value v : {record, other_key, new_key, sub_dict, big, int_keyed}) release(v);
}

// `c[t[0]]` and `c[t[0]] = v` of the arguments c, v, t: the key a temporary word read out of a
// list (`counts[vocab[j]]`), whose slot the form gives back as the key's last handle while the
// list still holds the key's object; a missing key fails at the read as at GetItem.
TEST_F(AdaptiveFormTest, ItemReadsAndStoresAtAKeyReadOutOfAListAgree) {
  const testing::CodeSpec read = {.bytecode = {{Op::LoadLocal, 0},
                                               {Op::LoadLocal, 1},
                                               {Op::PopTop, 0},
                                               {Op::LoadLocal, 2},
                                               {Op::LoadConst, 0},
                                               {Op::GetItem, 0},
                                               {Op::GetItem, 0},
                                               {Op::Return, 0}},
                                  .constants = {small_int(0)},
                                  .nlocals = 3,
                                  .nargs = 3};
  const testing::CodeSpec store = {.bytecode = {{Op::LoadLocal, 0},
                                                {Op::LoadLocal, 2},
                                                {Op::LoadConst, 0},
                                                {Op::GetItem, 0},
                                                {Op::LoadLocal, 1},
                                                {Op::SetItem, 0},
                                                {Op::LoadLocal, 0},
                                                {Op::Return, 0}},
                                   .constants = {small_int(0)},
                                   .nlocals = 3,
                                   .nargs = 3};
  const Value record = py_value("{'s': 1, 't': 'two', 'u': [3], 4: 4.5}");
  const Value s_key = py_value("['s']");
  const Value t_key = py_value("('t',)");
  const Value u_key = py_value("['u']");
  const Value int_key = py_value("[4]");
  const Value missing = py_value("['z']");
  auto by = [&](Value keys, Value v = kNil) { return Step{&record, v, {}, keys}; };
  struct Row {
    const char* label;
    const testing::CodeSpec& layout;
    std::size_t site;
    std::vector<Step> steps;
    OpCode last;
  };
  const Row rows[] = {
      {"reads", read, 6,
       {by(s_key), by(s_key), by(t_key), by(u_key), by(int_key), by(s_key), by(missing), by(t_key), by(s_key)},
       kGetItemDict},
      {"stores", store, 5,
       {by(s_key, small_int(5)), by(s_key, small_int(6)), by(t_key, text_), by(missing, list_), by(int_key, kNil),
        by(u_key, value_from_float(0.25)), by(s_key, small_int(7))},
       kSetItemDict},
  };
  for (const Row& row : rows) {
    CodeRef code = agree(row.layout, row.steps, row.label);
    EXPECT_EQ(op_at(code, row.site), row.last) << row.label;
  }
  // The dict holds what the stores left, and the keys are still the lists' own.
  PyRef object = to_pyobject(record);
  PyRef repr = PyRef::steal(PyObject_Repr(object.get()));
  EXPECT_STREQ(PyUnicode_AsUTF8(repr.get()), "{'s': 7, 't': 's', 'u': 0.25, 4: None, 'z': [0, 1, 2]}");
  for (Value v : {record, s_key, t_key, u_key, int_key, missing}) release(v);
}

// `c[key] = c[key] * 0 + v * v; c` of the arguments c, v, k, the key worked out in place from k
// (`k % 4`, `k[0]`, `k`): the update runs in one step on a dict or a list of small ints, and
// stops where the plain road would go on otherwise (a float, a str or a big int item, a step
// past the small ints, a missing key), or leaves the whole run to it (a tuple, a float key, a
// key out of range). With the tail `c[key] * 0 + v[k % 4]` the item read of the tail is taken
// on an exact list or tuple of small ints, and the step stops before its GetItem on anything
// else (a float item, an index out of range, a dict, an int). What is stored does not depend on
// what was there, so both runs of a step leave the container alike.
TEST_F(AdaptiveFormTest, ItemUpdatesAtAKeyWorkedOutInPlaceAgree) {
  const std::vector<Instruction> squared = {{Op::LoadLocal, 1}, {Op::LoadLocal, 1}, {Op::Mul, 0}};
  const std::vector<Instruction> read_of_v = {
      {Op::LoadLocal, 1}, {Op::LoadLocal, 2}, {Op::LoadConst, 0}, {Op::Mod, 0}, {Op::GetItem, 0}};
  auto update = [&](std::vector<Instruction> key, const std::vector<Instruction>& value) {
    std::vector<Instruction> code = {{Op::LoadLocal, 0}};
    code.insert(code.end(), key.begin(), key.end());
    code.push_back({Op::LoadLocal, 0});
    code.insert(code.end(), key.begin(), key.end());
    code.insert(code.end(), {{Op::GetItem, 0}, {Op::LoadConst, 1}, {Op::Mul, 0}});
    code.insert(code.end(), value.begin(), value.end());
    code.insert(code.end(), {{Op::Add, 0}, {Op::SetItem, 0}, {Op::LoadLocal, 0}, {Op::Return, 0}});
    return testing::CodeSpec{
        .bytecode = std::move(code), .constants = {small_int(4), small_int(0)}, .nlocals = 3, .nargs = 3};
  };
  const testing::CodeSpec modulo = update({{Op::LoadLocal, 2}, {Op::LoadConst, 0}, {Op::Mod, 0}}, squared);
  const testing::CodeSpec read_out = update({{Op::LoadLocal, 2}, {Op::LoadConst, 1}, {Op::GetItem, 0}}, squared);
  const testing::CodeSpec local = update({{Op::LoadLocal, 2}}, squared);
  const testing::CodeSpec tail_read = update({{Op::LoadLocal, 2}}, read_of_v);
  const testing::CodeSpec tail_read_at_modulo = update({{Op::LoadLocal, 2}, {Op::LoadConst, 0}, {Op::Mod, 0}}, read_of_v);
  const Value ints = py_value("{0: 1, 1: 2, 2: 3, 3: 4}");
  const Value mixed = py_value("{0: 1, 1: 's', 2: 0.5, 3: 2 ** 60}");
  const Value sparse = py_value("{0: 1, 2: 3}");
  const Value numbers = py_value("[1, 2, 3, 4]");
  const Value floats = py_value("[0.5, 1.5, 2.5, 3.5]");
  const Value pair = py_value("(1, 2)");
  const Value words = py_value("{'a': 1, 'b': 2, 1.5: 3}");
  const Value a_key = py_value("['a']");
  const Value b_key = py_value("('b',)");
  const Value z_key = py_value("['z']");
  const Value float_key = py_value("[1.5]");
  const Value no_key = py_value("[]");
  const Value small = py_value("[5, 6, 7, 8]");
  const Value small_pair = py_value("(5, 6)");
  const Value float_items = py_value("[5, 0.5, 7, 8]");
  const Value by_int = py_value("{0: 5, 1: 6, 2: 7, 3: 8}");
  auto by = [](const Value* c, Value k, Value v) { return Step{c, v, {}, k}; };
  auto n = [](int64_t k) { return small_int(k); };
  const Value big = small_int(int64_t{1} << 40);
  struct Row {
    const char* label;
    const testing::CodeSpec& layout;
    std::vector<Step> steps;
    OpCode first;
  };
  const Row rows[] = {
      {"a dict at int keys", modulo,
       {by(&ints, n(0), n(3)), by(&ints, n(5), n(4)), by(&ints, n(-2), n(5)), by(&ints, n(7), big),
        by(&ints, n(1), n(6)), by(&ints, n(2), n(7))},
       kStoreItemOfLocalsOp},
      {"items of every kind", modulo,
       {by(&mixed, n(0), n(1)), by(&mixed, n(1), n(2)), by(&mixed, n(2), n(3)), by(&mixed, n(3), n(4)),
        by(&mixed, n(4), value_from_float(0.5)), by(&sparse, n(1), n(5)), by(&sparse, n(2), n(6))},
       kStoreItemOfLocalsOp},
      {"a list", modulo,
       {by(&numbers, n(1), n(2)), by(&numbers, n(-1), n(3)), by(&numbers, n(6), big), by(&numbers, n(3), text_),
        by(&numbers, n(0), n(4))},
       kStoreItemOfLocalsOp},
      {"a list at a local key", local,
       {by(&numbers, n(1), n(2)), by(&numbers, n(-4), n(3)), by(&numbers, n(4), n(5)), by(&numbers, n(-5), n(5)),
        by(&numbers, n(2), n(6))},
       kStoreItemOfLocalsOp},
      {"a list of floats, a tuple", modulo,
       then(repeated(by(&floats, n(1), n(2)), 6), repeated(by(&pair, n(1), n(3)), 6)), Op::LoadLocal},
      {"keys read out of a list or a tuple", read_out,
       {by(&words, a_key, n(2)), by(&words, b_key, n(3)), by(&words, z_key, n(4)), by(&words, float_key, n(5)),
        by(&words, no_key, n(6)), by(&words, a_key, n(7)), by(&words, list_, n(8)), by(&words, b_key, n(9))},
       kStoreItemOfLocalsOp},
      {"a tail's read on a dict at int keys", tail_read_at_modulo,
       {by(&ints, n(0), small), by(&ints, n(5), small_pair), by(&ints, n(2), small_pair), by(&ints, n(1), float_items),
        by(&ints, n(3), by_int), by(&ints, n(2), n(4)), by(&ints, n(7), small), by(&sparse, n(1), small)},
       kStoreItemOfLocalsOp},
      {"a tail's read on a list", tail_read,
       {by(&numbers, n(1), small), by(&numbers, n(-1), small_pair), by(&numbers, n(2), small_pair),
        by(&numbers, n(1), float_items), by(&numbers, n(3), by_int), by(&numbers, n(0), text_),
        by(&numbers, n(9), small), by(&numbers, n(2), small)},
       kStoreItemOfLocalsOp},
  };
  for (const Row& row : rows) {
    CodeRef code = agree(row.layout, row.steps, row.label);
    EXPECT_EQ(op_at(code, 0), row.first) << row.label;
  }
  for (Value v : {ints, mixed, sparse, numbers, floats, pair, words, a_key, b_key, z_key, float_key, no_key, small,
                  small_pair, float_items, by_int})
    release(v);
}

// `c[0][k]`, `c[0][k] = v`, `[v, v][k]` and `[v, v][k] = v` of the arguments c, v, k: the
// list the forms read or store into a temporary word, read out of another list (whose slot the
// form frees while the outer list still holds the object) or built just before (whose object
// goes with the form's step). Out of range fails at the forms as at GetItem and SetItem.
TEST_F(AdaptiveFormTest, SequenceReadsAndStoresIntoATemporaryListAgree) {
  const std::vector<Instruction> inner = {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::GetItem, 0}};
  const std::vector<Instruction> built = {{Op::LoadLocal, 1}, {Op::LoadLocal, 1}, {Op::BuildList, 2}};
  auto layout = [](std::vector<Instruction> code, bool store) {
    code.push_back({Op::LoadLocal, 2});
    if (store) code.push_back({Op::LoadLocal, 1});
    code.push_back({store ? Op::SetItem : Op::GetItem, 0});
    if (store) code.push_back({Op::LoadLocal, 0});
    code.push_back({Op::Return, 0});
    return testing::CodeSpec{.bytecode = std::move(code), .constants = {small_int(0)}, .nlocals = 3, .nargs = 3};
  };
  const Value grid = py_value("[[0, 1, 2], [3]]");
  PyObject* const text_object = to_pyobject(text_).get();
  const Py_ssize_t text_refs = Py_REFCNT(text_object);
  auto at = [&](int64_t k, Value v = kNil) { return Step{&grid, v, {}, small_int(k)}; };
  struct Row {
    const char* label;
    testing::CodeSpec code;
    std::size_t site;
    std::vector<Step> steps;
    OpCode last;
  };
  const Row rows[] = {
      // The second read runs with the first (an item of an item in one step): its site is never
      // reached, and stays as it was.
      {"read out of a list", layout(inner, false), 4, {at(0), at(1), at(2), at(-1), at(3), at(1)}, Op::GetItem},
      {"built", layout(built, false), 4,
       {at(0, text_), at(1, text_), at(-1, list_), at(2, text_), at(0, small_int(7)), at(1, text_)}, kGetItemSequence},
      {"stored out of a list", layout(inner, true), 5,
       {at(0, small_int(5)), at(1, text_), at(2, list_), at(3, small_int(1)), at(-3, value_from_float(0.5)),
        at(0, small_int(6))},
       kSetItemList},
      {"stored into one built", layout(built, true), 5,
       {at(0, text_), at(1, text_), at(-2, list_), at(2, text_), at(1, small_int(3)), at(0, text_)}, kSetItemList},
  };
  for (const Row& row : rows) {
    CodeRef code = agree(row.code, row.steps, row.label);
    EXPECT_EQ(op_at(code, row.site), row.last) << row.label;
  }
  // The stores reached the inner list, and the lists built went with their runs.
  PyRef object = to_pyobject(grid);
  PyRef repr = PyRef::steal(PyObject_Repr(object.get()));
  EXPECT_STREQ(PyUnicode_AsUTF8(repr.get()), "[[6, 's', [0, 1, 2]], [3]]");
  object = PyRef();
  release(grid);
  EXPECT_EQ(Py_REFCNT(text_object), text_refs);
}

// Name reads at one site `g` of a frame without a scope, the name bound in the VM's globals
// table or the host's map, while what it resolves to changes between runs: rebound, deleted,
// shadowed by a new global, a builtin replaced, first undefined and then defined.
TEST_F(AdaptiveFormTest, GlobalReadsAgreeWithLoadScope) {
  const testing::CodeSpec site = {.bytecode = {{Op::LoadScope, 0}, {Op::Return, 0}}, .names = {"g"}, .nlocals = 3,
                                  .nargs = 3};
  const testing::CodeSpec builtin_site = {.bytecode = {{Op::LoadScope, 0}, {Op::Return, 0}}, .names = {"abs"},
                                          .nlocals = 3, .nargs = 3};
  // As a store does: a bound name's value replaced where it stands, a new name added.
  auto vm_bind = [&](const char* name, Value v) {
    return [&, name, v] {
      auto it = machine().globals.find(name);
      if (it == machine().globals.end()) {
        machine().globals.emplace(name, clone_value(v));
        host::note_names_changed();
        return;
      }
      const Value old = std::exchange(it.value(), clone_value(v));
      release(old);
    };
  };
  auto vm_delete = [&](const char* name) {
    return [&, name] {
      auto it = machine().globals.find(name);
      ASSERT_NE(it, machine().globals.end());
      const Value old = it->second;
      machine().globals.erase(it);
      host::note_names_changed();
      release(old);
    };
  };
  auto host_bind = [&](const char* name, Value v) {
    return [&, name, v] {
      if (std::optional<Value> old = host_->globals->write().bind(name, clone_value(v))) release(*old);
    };
  };
  auto host_delete = [&](const char* name) {
    return [&, name] {
      if (std::optional<Value> old = host_->globals->write().remove(name)) release(*old);
    };
  };
  auto runs = [&](int n, std::function<void()> first = {}) {
    std::vector<Step> s(n, Step{&number_});
    if (n > 0) s[0].before = std::move(first);
    return s;
  };
  // Every run rebinds: the place keeps the value a store leaves there.
  std::vector<Step> rebinding;
  for (int k = 0; k < 8; ++k) rebinding.push_back({&number_, kNil, vm_bind("g", small_int(k))});
  std::vector<Step> host_rebinding;
  for (int k = 0; k < 8; ++k) host_rebinding.push_back({&number_, kNil, host_bind("g", small_int(k))});
  struct Row {
    const char* label;
    testing::CodeSpec layout;
    std::vector<Step> steps;
    OpCode last;
  };
  const Row rows[] = {
      {"a global", site, runs(5, vm_bind("g", small_int(1))), kLoadScopeGlobal},
      {"rebound", site, rebinding, kLoadScopeGlobal},
      {"rebound to another kind", site, then(runs(4, vm_bind("g", small_int(1))), runs(3, vm_bind("g", text_))),
       kLoadScopeGlobal},
      // Deleted: the NameError of the generic read, then the name bound again.
      {"deleted", site, then(then(runs(4, vm_bind("g", small_int(1))), runs(3, vm_delete("g"))),
                             runs(4, vm_bind("g", small_int(2)))),
       kLoadScopeGlobal},
      {"a host global", site, runs(5, host_bind("g", small_int(3))), kLoadScopeGlobal},
      {"a host global rebound", site, host_rebinding, kLoadScopeGlobal},
      // Deleted for longer: the form goes back, and adapts again once the name is back.
      {"a host global deleted", site,
       then(then(runs(4, host_bind("g", small_int(3))), runs(10, host_delete("g"))), runs(40, host_bind("g", text_))),
       kLoadScopeGlobal},
      {"deleted for good", site, then(runs(4, host_bind("g", small_int(3))), runs(10, host_delete("g"))),
       Op::LoadScope},
      // A new VM global of the name comes before the host's.
      {"shadowed by a new global", site,
       then(runs(4, host_bind("g", small_int(3))), runs(4, vm_bind("g", small_int(4)))), kLoadScopeGlobal},
      // A builtin read, then replaced by a host global and by a VM global of its name.
      {"a builtin replaced", builtin_site,
       then(then(runs(3), runs(3, host_bind("abs", small_int(5)))), runs(3, vm_bind("abs", small_int(6)))),
       kLoadScopeGlobal},
      {"undefined, then defined", site, then(runs(3), runs(4, vm_bind("g", small_int(7)))), kLoadScopeGlobal},
  };
  for (const Row& row : rows) {
    CodeRef code = agree(row.layout, row.steps, row.label);
    EXPECT_EQ(op_at(code, 0), row.last) << row.label;
    // Each row starts from no binding of its names.
    for (const char* name : {"g", "abs"}) {
      if (auto it = machine().globals.find(name); it != machine().globals.end()) vm_delete(name)();
      host_delete(name)();
    }
  }
}

// Arithmetic at one site `a op k` of the arguments a and k, over integers past 47 bits and what
// takes their place: results past 128 bits, a zero divisor, small ints (the site goes back),
// floats, strs; then wide integers again (it adapts again). The same over a site whose
// operation is the fused run's own (both operands computed, a StoreLocal after it).
TEST_F(AdaptiveFormTest, WideArithmeticAgreesWithTheGenericOperations) {
  const uint64_t live_cells = live_bigint_count.load();
  const Value big = py_value("2 ** 60 + 12345");
  const Value big_negative = py_value("-(2 ** 70) - 7");
  const Value wide = py_value("2 ** 120 + 1");
  const Value huge = py_value("2 ** 200");
  const Value beyond = py_value("-(2 ** 300) + 5");
  const Value point_five = value_from_float(0.5);
  const Value small = small_int(-3);
  const Value small_left = small_int(5);
  const Value zero = small_int(0);
  // `v = (a + 0) op (k + 0); v`
  auto fused = [](OpCode op) {
    return testing::CodeSpec{.bytecode = {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::Add, 0}, {Op::LoadLocal, 2},
                                          {Op::LoadConst, 0}, {Op::Add, 0}, {op, 0}, {Op::StoreLocal, 1},
                                          {Op::LoadLocal, 1}, {Op::Return, 0}},
                             .constants = {small_int(0)}, .nlocals = 3, .nargs = 3};
  };
  // `a op (k + 0)`: a temporary only on the right, whose cell a result may take over.
  auto right_temporary = [](OpCode op) {
    return testing::CodeSpec{.bytecode = {{Op::LoadLocal, 0}, {Op::LoadLocal, 2}, {Op::LoadConst, 0}, {Op::Add, 0},
                                          {op, 0}, {Op::Return, 0}},
                             .constants = {small_int(0)}, .nlocals = 3, .nargs = 3};
  };
  struct Site {
    OpCode op;
    OpCode form;
  };
  const Site sites[] = {{Op::Add, kAddWide}, {Op::Sub, kSubWide}, {Op::Mul, kMulWide}, {Op::Mod, kModWide},
                        {Op::FloorDiv, kFloorDivWide}};
  struct Row {
    const char* label;
    std::vector<Step> steps;
    bool adapted;
  };
  const Row rows[] = {
      {"wide integers", {keyed(&big, big), keyed(&big, small), keyed(&big_negative, big), keyed(&small_left, big), keyed(&wide, big)},
       true},
      {"past 128 bits", {keyed(&big, big), keyed(&big, big), keyed(&huge, big), keyed(&wide, wide), keyed(&big, huge)}, true},
      {"past 256 bits", {keyed(&big, big), keyed(&big, big), keyed(&beyond, big), keyed(&huge, huge), keyed(&big, beyond),
                         keyed(&wide, big)},
       true},
      {"a zero divisor", {keyed(&big, big), keyed(&big, big), keyed(&big, zero), keyed(&big, small)}, true},
      {"other kinds", {keyed(&big, big), keyed(&big, big), keyed(&big, point_five), keyed(&text_, text_), keyed(&big, list_)}, true},
      // Small ints for long: the site goes back, and adapts again when wide integers return.
      {"small ints", then(repeated(keyed(&big, big), 3), repeated(keyed(&number_, small), 12)), false},
      {"re-adapting", then(then(repeated(keyed(&big, big), 3), repeated(keyed(&number_, small), 12)), repeated(keyed(&big, big), 30)),
       true},
  };
  for (const Site& site : sites) {
    for (int shape = 0; shape < 3; ++shape) {
      const bool is_fused = shape == 1;
      const testing::CodeSpec layout =
          shape == 0 ? operator_code(site.op) : is_fused ? fused(site.op) : right_temporary(site.op);
      const std::size_t at = shape == 0 ? 2 : is_fused ? 6 : 4;
      for (const Row& row : rows) {
        const std::string label =
            std::string(opcode_name(site.op)) + (shape == 0 ? ", " : is_fused ? " fused, " : " right temporary, ") +
            row.label;
        CodeRef code = agree(layout, row.steps, label.c_str());
        if (row.adapted) {
          EXPECT_EQ(op_at(code, at), site.form) << label;
        } else {
          // Back to what the copy held: the fused run's mark, or the operation.
          EXPECT_NE(op_at(code, at), site.form) << label;
          EXPECT_TRUE(shape != 0 || op_at(code, at) == site.op) << label;
        }
      }
    }
  }
  // Small operands whose sum, difference or product leaves 47 bits adapt as well; small results
  // at the form run the generic arm, and for long the site goes back (to the fused run's mark).
  const Value near_top = small_int(70000000000000);
  const Value near_bottom = small_int(-70000000000000);
  for (const Site& site : {sites[0], sites[1], sites[2]}) {
    // A right operand that takes the result past 47 bits with near_top on the left.
    const Value far = site.op == Op::Sub ? near_bottom : near_top;
    const Row growing[] = {
        {"small operands, wide results",
         {keyed(&near_top, far), keyed(&near_bottom, far), keyed(&near_top, far), keyed(&near_top, small)}, true},
        {"small results again", then(repeated(keyed(&near_top, far), 3), repeated(keyed(&near_top, small), 4)), true},
        {"small results for long", then(repeated(keyed(&near_top, far), 3), repeated(keyed(&number_, small), 12)), false},
    };
    for (bool is_fused : {false, true}) {
      const testing::CodeSpec layout = is_fused ? fused(site.op) : operator_code(site.op);
      const std::size_t at = is_fused ? 6 : 2;
      for (const Row& row : growing) {
        const std::string label = std::string(opcode_name(site.op)) + (is_fused ? " fused, " : ", ") + row.label;
        CodeRef code = agree(layout, row.steps, label.c_str());
        EXPECT_EQ(op_at(code, at) == site.form, row.adapted) << label;
      }
    }
  }
  for (Value v : {big, big_negative, wide, huge, beyond}) release(v);
  // Every cell the forms were handed or made is gone: none kept alive, none ended twice.
  EXPECT_EQ(live_bigint_count.load(), live_cells);
}

// `a op k` at one site over integers past 47 bits of every size beside small ints, then what
// takes their place: floats, strs, bools, lists (the errors' texts), small ints for long (the
// site goes back) and big integers again (it adapts again). Once returning the bool, once
// followed by a conditional jump, which the comparison takes itself.
TEST_F(AdaptiveFormTest, WideComparisonsAgreeWithTheGenericComparisons) {
  const uint64_t live_cells = live_bigint_count.load();
  const Value big = py_value("2 ** 60 + 12345");
  const Value same = py_value("2 ** 60 + 12340 + 5");
  const Value big_negative = py_value("-(2 ** 70) - 7");
  const Value huge = py_value("2 ** 300");
  const Value small = small_int(-3);
  const Value top = small_int(70368744177663);
  // Of the sizes of the ones above, told apart only by a lower limb or by the sign.
  const Value near = py_value("2 ** 60 + 1");
  const Value negative_limb = py_value("-(2 ** 60)");
  const Value negative_close = py_value("-(2 ** 70) - 8");
  const Value huge_other = py_value("2 ** 300 + 2 ** 299");
  struct Site {
    OpCode op;
    OpCode form;
  };
  const Site sites[] = {{Op::Lt, kLtWide}, {Op::Le, kLeWide}, {Op::Gt, kGtWide},
                        {Op::Ge, kGeWide}, {Op::Eq, kEqWide}, {Op::Ne, kNeWide}};
  struct Row {
    const char* label;
    std::vector<Step> steps;
    bool adapted;
  };
  const Row rows[] = {
      {"integers past 47 bits",
       {keyed(&big, same), keyed(&big, small), keyed(&small, big), keyed(&huge, big), keyed(&big_negative, huge), keyed(&top, big),
        keyed(&big, top), keyed(&huge, huge), keyed(&big_negative, small), keyed(&big, near), keyed(&near, big),
        keyed(&negative_limb, small), keyed(&small, negative_limb), keyed(&negative_limb, big), keyed(&negative_limb, top),
        keyed(&big_negative, negative_close), keyed(&negative_close, big_negative), keyed(&huge, huge_other),
        keyed(&huge_other, huge), keyed(&negative_limb, negative_limb)},
       true},
      {"other kinds",
       {keyed(&big, big), keyed(&big, big), keyed(&big, value_from_float(0.5)), keyed(&big, kTrue), keyed(&text_, text_),
        keyed(&big, list_), keyed(&number_, small), keyed(&big, big)},
       true},
      {"small ints for long", then(repeated(keyed(&big, small), 3), repeated(keyed(&number_, small), 12)), false},
      {"re-adapting", then(then(repeated(keyed(&big, small), 3), repeated(keyed(&number_, small), 12)), repeated(keyed(&huge, big), 30)),
       true},
  };
  for (const Site& site : sites) {
    for (bool jumps : {false, true}) {
      const testing::CodeSpec layout = jumps ? operator_jump_code(site.op) : operator_code(site.op);
      for (const Row& row : rows) {
        const std::string label = std::string(opcode_name(site.op)) + (jumps ? " jumping, " : ", ") + row.label;
        CodeRef code = agree(layout, row.steps, label.c_str());
        EXPECT_EQ(op_at(code, 2) == site.form, row.adapted) << label;
        if (!row.adapted) {
          EXPECT_EQ(op_at(code, 2), site.op) << label;
        }
      }
    }
  }
  for (Value v : {big, same, big_negative, huge, near, negative_limb, negative_close, huge_other}) release(v);
  EXPECT_EQ(live_bigint_count.load(), live_cells);
}

// `a == k` and `a != k` at one site over strs: equal, unequal, of other kinds of character, the
// same object, a subclass with its own __eq__, and words that are no str.
TEST_F(AdaptiveFormTest, StrEqualityAgreesWithEqAndNe) {
  const Value word = py_value("'word'");
  const Value same = py_value("''.join(['wo', 'rd'])");
  const Value other = py_value("'ward'");
  const Value wider = py_value("'w\u00f6rd'");
  const Value widest = py_value("'w\U0001f600rd'");
  const Value shorter = py_value("'wor'");
  const Value odd = py_value("type('S', (str,), {'__eq__': lambda a, b: True, '__ne__': lambda a, b: False})('x')");
  struct Row {
    const char* label;
    std::vector<Step> steps;
    bool adapted;
  };
  const Row rows[] = {
      {"strs", {keyed(&word, same), keyed(&word, other), keyed(&word, word), keyed(&wider, wider), keyed(&widest, same),
                keyed(&shorter, word), keyed(&wider, widest)},
       true},
      {"a subclass", {keyed(&word, same), keyed(&word, same), keyed(&odd, word), keyed(&word, odd)}, true},
      {"no strs", {keyed(&word, same), keyed(&word, same), keyed(&number_, small_int(1)), keyed(&word, number_), keyed(&list_, list_)},
       true},
      {"lists for long", then(repeated(keyed(&word, same), 3), repeated(keyed(&list_, list_), 12)), false},
      {"never strs", repeated(keyed(&list_, list_), 6), false},
  };
  for (OpCode op : {Op::Eq, Op::Ne}) {
    const testing::CodeSpec layout = {.bytecode = {{Op::LoadLocal, 0}, {Op::LoadLocal, 2}, {op, 0}, {Op::Return, 0}},
                                      .nlocals = 3, .nargs = 3};
    for (const Row& row : rows) {
      const std::string label = std::string(opcode_name(op)) + ", " + row.label;
      CodeRef code = agree(layout, row.steps, label.c_str());
      EXPECT_EQ(op_at(code, 2), row.adapted ? (op == Op::Eq ? kEqStr : kNeStr) : op) << label;
    }
  }
  for (Value v : {word, same, other, wider, widest, shorter, odd}) release(v);
}

// `a < k`, `a <= k`, `a > k` and `a >= k` at one site over strs, plain and followed by a jump:
// a prefix, the same text in two objects, the same object, characters of every width (ordered by
// code point, not by bytes), a subclass with its own ordering, and words that are no str or
// cannot be ordered with a str (the generic instruction's TypeError).
TEST_F(AdaptiveFormTest, StrOrderingsAgreeWithTheGenericComparisons) {
  const Value word = py_value("'word'");
  const Value same = py_value("''.join(['wo', 'rd'])");
  const Value prefix = py_value("'wor'");
  const Value empty = py_value("''");
  const Value upper = py_value("'Word'");
  const Value wider = py_value("'w\u00f6rd'");
  const Value widest = py_value("'w\U0001f600rd'");
  const Value below_widest = py_value("'w\uffffrd'");
  const Value odd = py_value(
      "type('S', (str,), {'__lt__': lambda a, b: True, '__le__': lambda a, b: True, '__gt__': lambda a, b: True, "
      "'__ge__': lambda a, b: True})('x')");
  struct Row {
    const char* label;
    std::vector<Step> steps;
    bool adapted;
  };
  const Row rows[] = {
      {"strs", {keyed(&word, same), keyed(&word, prefix), keyed(&prefix, word), keyed(&word, word), keyed(&empty, word),
                keyed(&word, empty), keyed(&upper, word), keyed(&word, upper), keyed(&wider, widest), keyed(&widest, wider),
                keyed(&widest, below_widest), keyed(&below_widest, widest), keyed(&word, wider)},
       true},
      {"a subclass", {keyed(&word, same), keyed(&word, same), keyed(&odd, word), keyed(&word, odd), keyed(&odd, odd)}, true},
      {"no strs", {keyed(&word, same), keyed(&word, same), keyed(&number_, small_int(1)), keyed(&word, number_),
                   keyed(&word, small_int(1)), keyed(&list_, list_), keyed(&word, prefix)},
       true},
      {"re-adapting", then(then(repeated(keyed(&word, same), 3), repeated(keyed(&list_, list_), 12)), repeated(keyed(&word, prefix), 30)),
       true},
      {"lists for long", then(repeated(keyed(&word, same), 3), repeated(keyed(&list_, list_), 12)), false},
      {"never strs", repeated(keyed(&list_, list_), 6), false},
  };
  struct Site {
    OpCode op;
    OpCode form;
  };
  const Site sites[] = {{Op::Lt, kLtStr}, {Op::Le, kLeStr}, {Op::Gt, kGtStr}, {Op::Ge, kGeStr}};
  for (const Site& site : sites) {
    for (bool jumps : {false, true}) {
      const testing::CodeSpec layout = jumps ? operator_jump_code(site.op) : operator_code(site.op);
      for (const Row& row : rows) {
        const std::string label = std::string(opcode_name(site.op)) + (jumps ? " jumping, " : ", ") + row.label;
        CodeRef code = agree(layout, row.steps, label.c_str());
        EXPECT_EQ(op_at(code, 2), row.adapted ? site.form : site.op) << label;
      }
    }
  }
  for (Value v : {word, same, prefix, empty, upper, wider, widest, below_widest, odd}) release(v);
}

// `a + k` over strs at one site, and a str grown where it stands: `v = a + k` (a new str), then
// `v = v + k` (grown into the local) and `v + k + k` (the temporary grown), against the generic
// Add over the same operands: of other kinds of character, a subclass with its own __add__,
// lists and numbers, and the site going back and adapting again.
TEST_F(AdaptiveFormTest, StrSumsAgreeWithAdd) {
  const Value word = py_value("'word'");
  const Value empty = py_value("''");
  const Value wider = py_value("'w\u00f6rd'");
  const Value widest = py_value("'w\U0001f600rd'");
  const Value odd = py_value("type('S', (str,), {'__add__': lambda a, b: 'added'})('x')");
  struct Row {
    const char* label;
    std::vector<Step> steps;
    bool adapted;
  };
  const Row rows[] = {
      {"strs", {keyed(&word, word), keyed(&word, empty), keyed(&empty, word), keyed(&wider, word), keyed(&word, widest),
                keyed(&widest, wider), keyed(&word, word)},
       true},
      {"a subclass", {keyed(&word, word), keyed(&word, word), keyed(&odd, word), keyed(&word, odd)}, true},
      {"other kinds", {keyed(&word, word), keyed(&word, word), keyed(&list_, list_), keyed(&number_, small_int(2)),
                       keyed(&word, number_), keyed(&tuple_, tuple_)},
       true},
      {"lists for long", then(repeated(keyed(&word, word), 3), repeated(keyed(&list_, list_), 12)), false},
      {"re-adapting", then(then(repeated(keyed(&word, word), 3), repeated(keyed(&list_, list_), 12)), repeated(keyed(&word, word), 30)),
       true},
  };
  const testing::CodeSpec plain = {.bytecode = {{Op::LoadLocal, 0}, {Op::LoadLocal, 2}, {Op::Add, 0}, {Op::Return, 0}},
                                   .nlocals = 3, .nargs = 3};
  const testing::CodeSpec grown = {.bytecode = {{Op::LoadLocal, 0},
                                                {Op::LoadLocal, 2},
                                                {Op::Add, 0},
                                                {Op::StoreLocal, 1},
                                                {Op::LoadLocal, 1},
                                                {Op::LoadLocal, 2},
                                                {Op::Add, 0},
                                                {Op::StoreLocal, 1},
                                                {Op::LoadLocal, 1},
                                                {Op::LoadLocal, 2},
                                                {Op::Add, 0},
                                                {Op::LoadLocal, 2},
                                                {Op::Add, 0},
                                                {Op::Return, 0}},
                                   .nlocals = 3,
                                   .nargs = 3};
  for (const Row& row : rows) {
    CodeRef code = agree(plain, row.steps, row.label);
    EXPECT_EQ(op_at(code, 2) == kAddStr, row.adapted) << row.label;
    const std::string label = std::string("grown, ") + row.label;
    CodeRef grown_code = agree(grown, row.steps, label.c_str());
    // A list that only its word holds grows in place at the form as at the generic Add: the
    // growing sites keep the form; the others go back.
    for (std::size_t at : {2, 10}) EXPECT_EQ(op_at(grown_code, at) == kAddStr, row.adapted) << label << " at " << at;
    if (row.adapted) {
      for (std::size_t at : {6, 12}) EXPECT_EQ(op_at(grown_code, at), kAddStr) << label << " at " << at;
    }
  }
  // The operands are left as they were: the sum grew a str of the run's own, not an argument.
  PyRef text = to_pyobject(word);
  EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), "word");
  for (Value v : {word, empty, wider, widest, odd}) release(v);
}

// `c[k] = v` of three locals carries the item-store mark on its first load: a dict at a str or
// int key keeps it; operands it keeps refusing (a list at an int key) turn it back into its load, and
// the store's own form takes them.
TEST_F(AdaptiveFormTest, AnItemStoreMarkThatKeepsRefusingGoesBackToItsLoad) {
  const Value record = py_value("{'s': 0}");
  const Value own_store =
      py_value("type('D', (dict,), {'__setitem__': lambda d, k, v: dict.__setitem__(d, k, (k, v))})()");
  const Value bad_hash = py_value("type('K', (), {'__hash__': lambda k: 1 // 0})()");
  const Value bad_eq_keyed =
      py_value("{type('E', (), {'__hash__': lambda e: hash('s'), '__eq__': lambda a, b: 1 // 0})(): 0}");
  const testing::CodeSpec layout = {
      .bytecode = {{Op::LoadLocal, 0}, {Op::LoadLocal, 2}, {Op::LoadLocal, 1}, {Op::SetItem, 0}, {Op::LoadLocal, 0},
                   {Op::Return, 0}},
      .nlocals = 3,
      .nargs = 3};
  auto by = [&](const Value* c, Value k, Value v) { return Step{c, v, {}, k}; };
  struct Row {
    const char* label;
    std::vector<Step> steps;
    OpCode first;
    OpCode last;
  };
  const Row rows[] = {
      {"a dict at str keys", repeated(by(&record, text_, small_int(1)), 20), kStoreItemOfLocalsOp, Op::SetItem},
      {"a list at int keys", repeated(by(&list_, small_int(1), tuple_), 20), Op::LoadLocal, kSetItemList},
      {"a dict, then a list",
       then(repeated(by(&record, text_, small_int(2)), 5), repeated(by(&list_, small_int(-1), text_), 20)), Op::LoadLocal,
       kSetItemList},
      // Values of every kind: objects of the table, immediates that are no int, a value replaced
      // by one of another kind, and struct instances, which the step leaves to the SetItem (whose
      // own form then takes them).
      {"values of every kind",
       then(then(repeated(by(&record, text_, tuple_), 3), repeated(by(&record, text_, value_from_float(0.5)), 3)),
            then(repeated(by(&record, text_, kNil), 3), repeated(by(&record, text_, point_), 3))),
       kStoreItemOfLocalsOp, kSetItemDict},
      // Int keys are the step's too: a cached small int, -1 (whose hash is -2), one past the
      // cache, a wide one, among str keys; a float key is left to the SetItem.
      {"a dict at int keys",
       then(then(repeated(by(&record, small_int(1), small_int(2)), 4), repeated(by(&record, small_int(-1), tuple_), 4)),
            then(repeated(by(&record, small_int(300), kNil), 4),
                 repeated(by(&record, small_int(int64_t{1} << 40), small_int(-5)), 4))),
       kStoreItemOfLocalsOp, Op::SetItem},
      {"int, str and float keys",
       then(then(repeated(by(&record, small_int(7), text_), 3), repeated(by(&record, text_, small_int(8)), 3)),
            repeated(by(&record, value_from_float(0.5), small_int(9)), 3)),
       kStoreItemOfLocalsOp, Op::SetItem},
      // A few refusals among many steps are not enough.
      {"a list now and then",
       then(repeated(by(&list_, small_int(0), small_int(3)), 3), repeated(by(&record, text_, small_int(4)), 9)),
       kStoreItemOfLocalsOp, kSetItemList},
      // Guards: a dict subclass whose own store keeps a pair (stored straight, the dict would
      // hold the bare value), a key whose __hash__ raises, and a number in place of the dict
      // are the SetItem's; a stored key whose __eq__ raises as the str key's probe meets it
      // fails at the step as at the SetItem.
      {"a dict subclass with its own store", repeated(by(&own_store, text_, small_int(5)), 20), Op::LoadLocal,
       Op::SetItem},
      {"a key whose __hash__ raises", repeated(by(&record, bad_hash, small_int(6)), 20), Op::LoadLocal, Op::SetItem},
      {"a stored key whose __eq__ raises", repeated(by(&bad_eq_keyed, text_, small_int(7)), 20), kStoreItemOfLocalsOp,
       Op::SetItem},
      {"a number in place of the dict",
       then(repeated(by(&record, text_, small_int(8)), 3), repeated(by(&number_, text_, small_int(9)), 20)),
       Op::LoadLocal, Op::SetItem},
  };
  for (const Row& row : rows) {
    CodeRef code = agree(layout, row.steps, row.label);
    EXPECT_EQ(op_at(code, 0), row.first) << row.label;
    EXPECT_EQ(op_at(code, 3), row.last) << row.label;
  }
  PyRef stored = to_pyobject(own_store);
  PyRef pair = PyRef::steal(PyObject_GetItem(stored.get(), PyRef::steal(PyUnicode_FromString("s")).get()));
  ASSERT_TRUE(pair && PyTuple_Check(pair.get())) << "the subclass's own store ran";
  for (Value v : {record, own_store, bad_hash, bad_eq_keyed}) release(v);
}

// Calls `T(a, b)` and `T(a)` at one site of struct type objects as the declaration binds them:
// one type, another with the same field names in another order, a default, a typed field (no
// form), too few and too many arguments once the site has settled, a callee that is no type,
// and the type replaced in place between runs.
TEST_F(AdaptiveFormTest, StructCallsAgreeWithCall) {
  const UserTypeArms saved = user_type_arms();
  UserTypeArms arms = saved;
  arms.construct = &construct_struct;
  install_user_type_arms(arms);
  structs::StructRegistry& registry = *machine().struct_registry;
  const uint32_t d_id = registry.define_struct_type(
      {.name = "D", .fields = {{.name = "x"}, {.name = "y", .default_value = small_int(7), .has_default = true}}});
  std::vector<Value> types;
  // The type object of the type as MakeStruct binds it.
  auto type_object = [&](uint32_t id) {
    const structs::StructType* type = registry.type(id);
    structs::StructTypeData data;
    data.name = type->name;
    for (const structs::StructField& f : type->fields) {
      data.field_names.push_back(f.name);
      data.field_defaults.push_back(f.has_default ? to_pyobject(f.default_value) : PyRef());
      data.field_checks.push_back(f.check);
    }
    data.parents = type->bases;
    data.mro = type->mro;
    data.traits = type->traits;
    data.registry_id = registry.key();
    PyRef object = structs::new_struct_type_object(std::move(data));
    machine().struct_type_ids[object.get()] = id;
    Py_INCREF(object.get());
    types.push_back(*from_pyobject(object.get()));
    return types.back();
  };
  const Value p = type_object(point_id_), q = type_object(other_id_), t = type_object(typed_id_),
              d = type_object(d_id);
  auto times = [](const Value* callee, int count, int64_t a = 1, int64_t b = 2) {
    return std::vector<Step>(count, Step{callee, small_int(a), {}, small_int(b)});
  };
  const testing::CodeSpec two = {
      .bytecode = {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadLocal, 2}, {Op::Call, 2}, {Op::Return, 0}},
      .nlocals = 3, .nargs = 3};
  const testing::CodeSpec one = {.bytecode = {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::Call, 1}, {Op::Return, 0}},
                                 .nlocals = 3, .nargs = 3};
  const testing::CodeSpec three = {.bytecode = {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadLocal, 2},
                                                {Op::LoadLocal, 2}, {Op::Call, 3}, {Op::Return, 0}},
                                   .nlocals = 3, .nargs = 3};
  struct Row {
    const char* label;
    testing::CodeSpec layout;
    std::vector<Step> steps;
    OpCode last;
    uint32_t kind;
  };
  const Row rows[] = {
      {"one type", two, then(times(&p, 3), times(&p, 3, 5, 6)), kCallStruct, point_id_},
      {"the fields in another order", two, then(times(&p, 4), times(&q, 60)), kCallStruct, other_id_},
      {"types alternating", two, then(times(&p, 3), {times(&q, 1)[0], times(&p, 1)[0], times(&q, 1)[0]}), kCallStruct,
       point_id_},
      {"a default", one, times(&d, 5), kCallStruct, d_id},
      {"a typed field", two, then(times(&t, 3), {Step{&t, kNil, {}, small_int(1)}}), Op::Call, 0},
      {"too few arguments", one, then(times(&d, 3), times(&p, 4)), kCallStruct, d_id},
      {"too many arguments", three, then(times(&p, 1), times(&p, 3)), kCallStruct, point_id_},
      {"no type", two, then(times(&p, 3), {Step{&number_}, Step{&list_}}), kCallStruct, point_id_},
  };
  for (const Row& row : rows) {
    CodeRef code = agree(row.layout, row.steps, row.label);
    const std::size_t at = row.layout.bytecode.size() - 2;
    EXPECT_EQ(op_at(code, at), row.last) << row.label;
    if (row.last != Op::Call) {
      EXPECT_EQ(entry_at(code, at).kind, row.kind) << row.label;
    }
  }

  // P replaced in place by a type of three fields, bound to a new type object: the old object
  // still calls the type of its id, now of the new layout, as the generic call does.
  std::vector<Step> steps = times(&p, 4);
  Value renewed = kNil;
  steps.push_back({&p, small_int(1), [&] {
                     release(point_);
                     point_ = kNil;
                     const uint32_t id = registry.define_struct_type(
                         {.name = "P", .fields = {{.name = "y"}, {.name = "x"}, {.name = "z", .has_default = true}}});
                     ASSERT_EQ(id, point_id_) << "replaced in place";
                     renewed = type_object(id);
                   }, small_int(2)});
  for (int k = 0; k < 20; ++k) steps.push_back({&renewed, small_int(3), {}, small_int(4)});
  agree(two, steps, "redefined");

  for (Value v : types) release(v);
  for (auto& [object, id] : machine().struct_type_ids) Py_DECREF(object);
  machine().struct_type_ids.clear();
  install_user_type_arms(saved);
}

// Calls `f(x)` at one site of the builtins the VM answers in place: `len` of each exact
// container, `str` of small integers, both at one site, `len` of what has no size (the error of
// the generic call), and the site going back to Call once another callee has taken over.
TEST_F(AdaptiveFormTest, NativeCallsAgreeWithCall) {
  const Value len = py_value("len"), str = py_value("str"), abs = py_value("abs"), set = py_value("{1, 2}");
  const testing::CodeSpec one = {.bytecode = {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::Call, 1}, {Op::Return, 0}},
                                 .nlocals = 3, .nargs = 3};
  auto calls = [](const Value* callee, std::vector<Value> args, int rounds) {
    std::vector<Step> steps;
    for (int r = 0; r < rounds; ++r)
      for (Value a : args) steps.push_back(Step{callee, a});
    return steps;
  };
  struct Row {
    const char* label;
    std::vector<Step> steps;
    OpCode last;
  };
  const Row rows[] = {
      {"len of containers", calls(&len, {list_, text_, dict_, tuple_, set}, 3), kCallNative},
      {"str of small ints", calls(&str, {small_int(0), small_int(-12), small_int(1)}, 4), kCallNative},
      {"len and str at one site", then(calls(&len, {list_}, 3), calls(&str, {small_int(7)}, 3)), kCallNative},
      {"len of no container", then(calls(&len, {text_}, 3), calls(&len, {number_, small_int(2), kNil}, 1)),
       kCallNative},
      {"another callee", then(calls(&len, {list_}, 3), calls(&abs, {small_int(-3)}, 40)), Op::Call},
  };
  for (const Row& row : rows) {
    CodeRef code = agree(one, row.steps, row.label);
    EXPECT_EQ(op_at(code, 2), row.last) << row.label;
  }
  for (Value v : {len, str, abs, set}) release(v);
}

// Whatever a site became, an observer sees the instruction as compiled, and the code object's
// own instructions never change.
// `{"s": v, k: c}` of the arguments c, v, k: a literal with a constant key and one that comes
// from the step (a str, the constant's own text, a str subclass, a number, an unhashable list),
// values of every kind (a struct instance and a big int are no object of the table: they miss);
// and a literal of nine constant keys, which takes a template of them.
TEST_F(AdaptiveFormTest, DictLiteralsAgreeWithBuildDict) {
  const Value constant_key = py_value("'s'");
  const Value other_key = py_value("'t'");
  const Value made_key = py_value("''.join(['m', 'k'])");  // not hashed yet
  const Value sub_str = py_value("type('S', (str,), {'__hash__': lambda s: 1, '__eq__': lambda a, b: True})('u')");
  const Value big = py_value("2 ** 70");
  auto by = [&](Value k, Value v, const Value* c) { return Step{c, v, {}, k}; };
  // agree() makes two code objects from a layout, each adopting the constant key's word: one
  // reference for each.
  auto literal = [&] {
    retain_handle(constant_key);
    return testing::CodeSpec{.bytecode = {{Op::LoadConst, 0},
                                          {Op::LoadLocal, 1},
                                          {Op::LoadLocal, 2},
                                          {Op::LoadLocal, 0},
                                          {Op::BuildDict, 2},
                                          {Op::Return, 0}},
                             .constants = {clone_value(constant_key)},
                             .nlocals = 3,
                             .nargs = 3};
  };
  struct Row {
    const char* label;
    std::vector<Step> steps;
    OpCode last;
  };
  const Row rows[] = {
      {"str keys", {by(other_key, small_int(1), &list_), by(other_key, small_int(2), &number_),
                    by(text_, value_from_float(0.5), &tuple_), by(made_key, kNil, &dict_),
                    by(other_key, value_from_bool(true), &text_)},
       kBuildDictStr},
      // The step's key equal to the constant: the later pair wins, as in the generic build.
      {"a key twice", repeated(by(text_, small_int(1), &list_), 4), kBuildDictStr},
      {"values no object of the table",
       {by(other_key, small_int(1), &list_), by(other_key, small_int(2), &list_), by(other_key, point_, &list_),
        by(other_key, big, &list_), by(other_key, small_int(3), &point_), by(other_key, small_int(4), &list_)},
       kBuildDictStr},
      // A key of another kind misses; an unhashable one fails as BuildDict fails.
      {"other keys", {by(other_key, small_int(1), &list_), by(other_key, small_int(2), &list_),
                      by(number_, small_int(3), &list_), by(list_, small_int(4), &list_),
                      by(sub_str, small_int(5), &list_), by(other_key, small_int(6), &list_)},
       kBuildDictStr},
      {"numbers for long", then(repeated(by(other_key, small_int(1), &list_), 3), repeated(by(number_, small_int(2), &list_), 12)),
       Op::BuildDict},
      {"never str keys", repeated(by(tuple_, small_int(1), &list_), 6), Op::BuildDict},
      // After the wait the site adapts to what comes now.
      {"re-adapting",
       then(then(repeated(by(other_key, small_int(1), &list_), 3), repeated(by(number_, small_int(2), &list_), 12)),
            repeated(by(other_key, small_int(3), &list_), 30)),
       kBuildDictStr},
  };
  for (const Row& row : rows) {
    CodeRef code = agree(literal(), row.steps, row.label);
    EXPECT_EQ(op_at(code, 4), row.last) << row.label;
  }
  // Nine pairs: more than BuildDictStr takes.
  auto nine = [&] {
    testing::CodeSpec spec{.bytecode = {}, .nlocals = 3, .nargs = 3};
    for (uint32_t k = 0; k < 9; ++k) {
      spec.bytecode.push_back({Op::LoadConst, k});
      spec.bytecode.push_back({Op::LoadLocal, 1});
      spec.constants.push_back(py_value(("'k" + std::to_string(k) + "'").c_str()));
    }
    spec.bytecode.push_back({Op::BuildDict, 9});
    spec.bytecode.push_back({Op::Return, 0});
    return spec;
  };
  CodeRef adapting = make_code(nine());
  CodeRef observed = make_code(nine());
  for (int k = 0; k < 4; ++k) {
    const Step step{&list_, small_int(k)};
    EXPECT_EQ(outcome(adapting, step, false), outcome(observed, step, true)) << "nine pairs, step " << k;
  }
  // Its keys are constants: more pairs than BuildDictStr takes of other keys, but its template's.
  EXPECT_EQ(op_at(adapting, 18), kBuildDictStr);
  // The empty literal has no key of another kind: it takes the form, and each run's dict is
  // its own (a store into one shows in no other).
  const testing::CodeSpec empty = {.bytecode = {{Op::BuildDict, 0},
                                                {Op::LoadLocal, 1},
                                                {Op::LoadConst, 0},
                                                {Op::SetItem, 0},
                                                {Op::BuildDict, 0},
                                                {Op::Return, 0}},
                                   .constants = {small_int(1)},
                                   .nlocals = 3,
                                   .nargs = 3};
  CodeRef emptied = agree(empty, repeated(by(other_key, small_int(1), &list_), 6), "empty literal");
  EXPECT_EQ(op_at(emptied, 0), kBuildDictStr);
  EXPECT_EQ(op_at(emptied, 4), kBuildDictStr);
  for (Value v : {constant_key, other_key, made_key, sub_str, big}) release(v);
}

// Literals whose keys are all the code's constants, of the arguments c, v, k: `{"s": c, "t":
// [v, k], "u": k}` over values of every kind (a struct instance and a big int are no object of
// the table: they miss, and the site goes back and adapts again), the same with a key twice
// (no template: the pairs go in by the dict's own store), twelve keys (more than a literal of
// other keys takes), a key that is an int constant (generic), a key loaded from a local and a
// value with a branch in it (no template).
TEST_F(AdaptiveFormTest, DictLiteralsOfConstantKeysAgreeWithBuildDict) {
  const Value big = py_value("2 ** 70");
  auto keys_of = [&](std::vector<const char*> names) {
    std::vector<Value> constants;
    for (const char* name : names) constants.push_back(py_value((std::string("'") + name + "'").c_str()));
    return constants;
  };
  auto literal = [&](std::vector<Value> keys, std::vector<Instruction> body, uint32_t pairs) {
    testing::CodeSpec spec{.bytecode = std::move(body), .constants = std::move(keys), .nlocals = 3, .nargs = 3};
    spec.bytecode.push_back({Op::BuildDict, pairs});
    spec.bytecode.push_back({Op::Return, 0});
    return spec;
  };
  const std::vector<Instruction> three = {{Op::LoadConst, 0}, {Op::LoadLocal, 0}, {Op::LoadConst, 1},
                                          {Op::LoadLocal, 1}, {Op::LoadLocal, 2}, {Op::BuildList, 2},
                                          {Op::LoadConst, 2}, {Op::LoadLocal, 2}};
  auto step = [](const Value* c, Value v, Value k) { return Step{c, v, {}, k}; };
  const std::vector<Step> kinds = then(
      then(repeated(step(&list_, small_int(1), text_), 3),
           {step(&number_, value_from_float(0.5), kNil), step(&tuple_, value_from_bool(true), small_int(-4)),
            step(&dict_, kNil, value_from_float(2.5)), step(&point_, small_int(2), text_),
            step(&text_, big, small_int(3))}),
      then(repeated(step(&list_, small_int(4), kNil), 12), repeated(step(&text_, small_int(5), list_), 30)));
  struct Row {
    const char* label;
    testing::CodeSpec spec;
    std::size_t at;
    OpCode last;
  };
  std::vector<Instruction> twelve;
  std::vector<const char*> twelve_names;
  static const char* const kNames[] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "k10", "k11"};
  for (uint32_t k = 0; k < 12; ++k) {
    twelve.push_back({Op::LoadConst, k});
    twelve.push_back({Op::LoadLocal, k % 3});
    twelve_names.push_back(kNames[k]);
  }
  const Row rows[] = {
      {"constant keys", literal(keys_of({"s", "t", "u"}), three, 3), 8, kBuildDictStr},
      {"a key twice", literal(keys_of({"s", "t", "s"}), three, 3), 8, kBuildDictStr},
      {"twelve keys", literal(keys_of(twelve_names), twelve, 12), 24, kBuildDictStr},
      {"an int key", literal({py_value("'s'"), small_int(7), py_value("'u'")}, three, 3), 8, Op::BuildDict},
      {"a key of a local",
       literal(keys_of({"s"}), {{Op::LoadConst, 0}, {Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadLocal, 2}}, 2),
       4, Op::BuildDict},
      {"a branch in a value",
       literal(keys_of({"s", "t"}),
               {{Op::LoadConst, 0}, {Op::LoadLocal, 0}, {Op::JumpIfTrueOrPop, 4}, {Op::LoadLocal, 1}, {Op::LoadConst, 1},
                {Op::LoadLocal, 2}},
               2),
       6, kBuildDictStr},
  };
  for (const Row& row : rows) {
    // agree() makes two code objects of the layout, each adopting the constants: one reference
    // more for each.
    for (const Value constant : row.spec.constants) static_cast<void>(clone_value(constant));
    CodeRef code = agree(row.spec, kinds, row.label);
    EXPECT_EQ(op_at(code, row.at), row.last) << row.label;
  }
  release(big);
}

// `r.get(v)` returning a tuple literal into the caller's unpacking, where numbers pass as words
// with no tuple made: every kind of item (a NaN and the table's words take the tuple), bare
// blocks closed on the way out, another count (the unpack's error), a result kept whole, and a
// handler in the returning frame; the method is entered generic first, then from its adapted
// site.
TEST_F(AdaptiveFormTest, TuplesReturnedIntoAnUnpackAgreeWithBuildingThem) {
  structs::StructRegistry& registry = *machine().struct_registry;
  // get(self, v) => (v, self.n, 1.5), as its last words before the Return.
  const std::vector<Instruction> items = {{Op::LoadLocal, 1}, {Op::LoadLocal, 0}, {Op::GetAttr, 0}, {Op::LoadConst, 0}};
  auto method = [&](std::vector<Instruction> before, std::vector<Instruction> after, uint32_t count = 3,
                    std::vector<Instruction> handler = {}) {
    std::vector<Instruction> body = std::move(before);
    body.insert(body.end(), items.begin(), items.end());
    body.push_back({Op::BuildTuple, count});
    body.insert(body.end(), after.begin(), after.end());
    body.push_back({Op::Return, 0});
    body.insert(body.end(), handler.begin(), handler.end());
    return make_code({.bytecode = std::move(body), .constants = {value_from_float(1.5)}, .names = {"n"},
                      .nlocals = 2, .nargs = 2});
  };
  auto type = [&](const char* name, CodeRef get) {
    structs::StructType t{.name = name, .fields = {{.name = "n"}}};
    t.methods.emplace("get", new_vm_function(std::move(get), nullptr, PyRef()));
    return registry.alloc_instance(registry.define_struct_type(std::move(t)), {small_int(7)});
  };
  Value plain = type("Plain", method({}, {}));
  Value blocks = type("Blocks", method({{Op::PushBlock, 2}, {Op::PushBlock, 2}}, {{Op::PopBlock, 0}, {Op::PopBlock, 0}}));
  Value pair = type("Pair", method({}, {}, 2));
  // A finally handler that only resumes the return.
  Value guarded = type("Guarded", method({{Op::SetupFinally, 7}}, {}, 3, {{Op::ResumeUnwind, 0}}));
  // [x, y, z] after `(z, y, x) = r.get(v)`, and the result of `r.get(v)` kept whole.
  const testing::CodeSpec unpacked = {.bytecode = {{Op::LoadLocal, 0},
                                                   {Op::LoadLocal, 1},
                                                   {Op::CallMethod, 1},
                                                   {Op::UnpackSequence, 3},
                                                   {Op::BuildList, 3},
                                                   {Op::Return, 0}},
                                      .names = {"get"}, .nlocals = 3, .nargs = 3};
  const testing::CodeSpec whole = {.bytecode = {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::CallMethod, 1}, {Op::Return, 0}},
                                   .names = {"get"}, .nlocals = 3, .nargs = 3};
  Value nan = value_from_float(std::nan("")), big = py_value("2 ** 80");
  const Value values[] = {small_int(-3), value_from_float(0.25), kTrue, kNil, nan, big, number_, list_, text_, tuple_};
  auto steps = [&](const Value* receiver) {
    std::vector<Step> all;
    for (int round = 0; round < 3; ++round)
      for (const Value& v : values) all.push_back({receiver, v});
    return all;
  };
  struct Row {
    const char* label;
    const testing::CodeSpec& site;
    const Value* receiver;
  };
  const Row rows[] = {
      {"unpacked", unpacked, &plain},   {"out of bare blocks", unpacked, &blocks},
      {"another count", unpacked, &pair}, {"a finally handler", unpacked, &guarded},
      {"kept whole", whole, &plain},
  };
  for (const Row& row : rows) agree(row.site, steps(row.receiver), row.label);
  for (Value v : {plain, blocks, pair, guarded, big}) release(v);
}

TEST_F(AdaptiveFormTest, FormsLiveInTheRunCopyOnly) {
  const testing::CodeSpec layout = write_field_code();
  CodeRef code = agree(layout, repeat(&point_, 5, small_int(1)), "adapted");
  ASSERT_EQ(op_at(code, 2), kSetAttrStruct);
  ASSERT_EQ(op_at(code, 4), kGetAttrStruct);
  EXPECT_EQ(code->bytecode, layout.bytecode);
  EXPECT_EQ(generic_opcode(kSetAttrStruct), Op::SetAttr);
  EXPECT_EQ(generic_opcode(kGetAttrStruct), Op::GetAttr);
  EXPECT_EQ(generic_opcode(Op::GetItem), Op::GetItem);
}

}  // namespace
}  // namespace velmor::vm
