/*
 * Checks how code objects reach the frame runtime from Python objects and from the compiler's Pure
 * output. Python input goes through code_object_from_python, which either shares the code of a
 * wrapped instance or reads a look-alike attribute by attribute and validates the result. Compiler
 * output goes through code_object_to_python, in a copying and a consuming form, where function
 * indices among the constants become code object instances. To look into such an instance, the
 * tests turn the constant into a Python object, check it with is_code_object, and then call
 * as_code_object.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/pure_builders.h"
#include "frames_fixture.h"
#include "runtime/code/code_object_conversion.h"
#include "runtime/code/py_code_object.h"
#include "runtime/value/object_table.h"

namespace velmor::vm {
namespace {

class ConversionTest : public testing::FramesTest {
 protected:
  // A duck-typed code object: the attributes of a one-instruction module, with `overrides`
  // (dict display entries) replacing some of them.
  static PyRef duck(const std::string& overrides) {
    // In a dict display a later entry wins, so an override replaces the attribute of the same
    // name. The base is valid as it stands: opcode 39 with argument 0 loads constants[0], the 5. A
    // row that changes one attribute therefore fails for that attribute alone.
    std::string source =
        "__import__('types').SimpleNamespace(**{**dict(name='f', bytecode=((39, 0),), constants=(5,), names=(), "
        "nlocals=1, nargs=0, vararg_idx=-1, varnames=('a',), slotmap={'a': 0}, defaults=(), freevars=()), " +
        overrides + "})";
    return eval(source.c_str());
  }
};

// Renders the exception value as str() would. PyObject_Str returns a new reference, which s
// releases on return, after the bytes have been copied into the std::string. A failing str() gives
// the placeholder text instead of a null pointer.
std::string error_text(const PyError& e) {
  PyRef s = PyRef::steal(PyObject_Str(e.value()));
  return s ? PyUnicode_AsUTF8(s.get()) : "<str failed>";
}

// The rows cover two stages. Reading an attribute fails with its own type, length or range
// message; once the reading is done, validation fails with a message that starts "invalid code
// object 'f'". Number ranges come before meaning: opcode 256 is an overflow error, whereas 117 can
// be read but is reported as unknown.
TEST_F(ConversionTest, DuckTypedConversionErrors) {
  struct Case {
    std::string overrides;
    PyObject* type;
    std::string message;
  } cases[] = {
      {"'bytecode': [(39, 0)]", PyExc_TypeError, "CodeObject.bytecode: expected tuple, got list"},
      {"'bytecode': ((0, 0),)", PyExc_ValueError, "bytecode[0]: unknown VM opcode: 0"},
      {"'bytecode': ((39, 0), (117, 0))", PyExc_ValueError, "bytecode[1]: unknown VM opcode: 117"},
      {"'bytecode': ((39,),)", PyExc_ValueError, "bytecode[0]: expected tuple of length >= 2, got length 1"},
      {"'bytecode': ([39, 0],)", PyExc_TypeError, "bytecode[0]: expected tuple (op, arg), got list"},
      {"'bytecode': (39, 0)", PyExc_TypeError, "bytecode[0]: expected tuple (op, arg), got int"},
      {"'bytecode': ((256, 0),)", PyExc_OverflowError, "out of range integral type conversion attempted"},
      {"'bytecode': ((39, -1),)", PyExc_OverflowError, "out of range integral type conversion attempted"},
      {"'bytecode': ((39, 2**32),)", PyExc_OverflowError, "out of range integral type conversion attempted"},
      {"'constants': [5]", PyExc_TypeError, "CodeObject.constants: expected tuple, got list"},
      {"'names': None", PyExc_TypeError, "CodeObject.names: expected tuple, got NoneType"},
      {"'varnames': ['a']", PyExc_TypeError, "CodeObject.varnames: expected tuple, got list"},
      {"'slotmap': [('a', 0)]", PyExc_TypeError, "CodeObject.slotmap: expected dict, got list"},
      {"'defaults': [1]", PyExc_TypeError, "CodeObject.defaults: expected tuple, got list"},
      {"'freevars': 'ab'", PyExc_TypeError, "CodeObject.freevars: expected tuple, got str"},
      {"'slotmap': {'a': -1}", PyExc_OverflowError, "out of range integral type conversion attempted"},
      // Validation of hand-made code.
      {"'bytecode': ((39, 3),)", PyExc_ValueError,
       "invalid code object 'f': bytecode[0]: LoadConst 3 is out of range for constants (size 1)"},
      {"'bytecode': ((40, 1),)", PyExc_ValueError,
       "invalid code object 'f': bytecode[0]: LoadLocal 1 is out of range for locals (size 1)"},
      {"'bytecode': ((48, 5),)", PyExc_ValueError,
       "invalid code object 'f': bytecode[0]: Jump target 5 is beyond the end of the code (size 1)"},
      {"'bytecode': ((109, 0),)", PyExc_ValueError,
       "invalid code object 'f': bytecode[0]: CheckUnion 0 is out of range for union annotations (size 0)"},
      {"'nargs': 2", PyExc_ValueError, "invalid code object 'f': nargs 2 exceeds nlocals 1"},
      {"'slotmap': {'a': 1}", PyExc_ValueError,
       "invalid code object 'f': slotmap['a']: slot 1 is out of range for locals (size 1)"},
  };
  for (const Case& c : cases) {
    PyRef object = duck(c.overrides);
    // A mistake in the override text would make the evaluation itself fail; stopping here keeps a
    // null object out of the conversion.
    ASSERT_TRUE(object) << c.overrides;
    auto r = code_object_from_python(object.get());
    // ASSERT is needed because the next lines read error(), which a successful result does not
    // have.
    ASSERT_FALSE(r) << c.overrides;
    EXPECT_TRUE(r.error().matches(c.type)) << c.overrides;
    EXPECT_EQ(error_text(r.error()), c.message) << c.overrides;
  }
  // With name as the single attribute, the lookup of another one fails, and Python's
  // AttributeError comes through to the caller.
  PyRef missing = eval("__import__('types').SimpleNamespace(name='f')");
  auto r = code_object_from_python(missing.get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().matches(PyExc_AttributeError));
}

// Scalars are read leniently where containers are not: a name, nlocals, nargs or is_pure of the
// wrong type falls back to a default, while a list in place of a tuple raises, as the error table
// shows.
TEST_F(ConversionTest, DuckTypedConversionLeniencies) {
  PyRef object = duck(
      "'name': 42, 'bytecode': ((39, 0, 7),), 'nlocals': '3', 'nargs': None, 'vararg_idx': 2**31, 'is_pure': 1, "
      "'slotmap': {1: 0, '1': 5}");
  auto r = code_object_from_python(object.get());
  ASSERT_FALSE(r);  // the slot 5 of "1" does not fit nlocals 0
  object = duck("'name': 42, 'bytecode': ((39, 0, 7),), 'nlocals': 'x', 'nargs': None, 'vararg_idx': None, "
                "'is_pure': 1, 'slotmap': {}");
  r = code_object_from_python(object.get());
  // The message argument is evaluated only when the assertion fails, so reading error() here does
  // not touch a successful result.
  ASSERT_TRUE(r) << error_text(r.error());
  const CodeObject& c = **r;
  EXPECT_EQ(c.name, "<code>");
  // Items after the first two are dropped: (39, 0, 7) becomes LoadConst 0.
  EXPECT_EQ(c.bytecode, (std::vector<Instruction>{{OpCode::LoadConst, 0}}));
  EXPECT_EQ(c.nlocals, 0u);
  EXPECT_EQ(c.nargs, 0u);
  EXPECT_EQ(c.vararg_idx, -1);
  // The integer 1 does not count as pure although it equals True in Python; the bool True further
  // down does.
  EXPECT_FALSE(c.is_pure);
  // The duck object has no complexity, line_table or patterns, so these three values are what
  // missing optional attributes turn into.
  EXPECT_EQ(c.complexity, 1u);
  EXPECT_TRUE(c.line_table.empty());
  EXPECT_TRUE(c.patterns.empty());

  // Slot 5 needs at least six locals to pass validation, hence nlocals 6.
  object = duck("'nlocals': 6, 'slotmap': {1: 0, '1': 5}, 'is_pure': True");
  r = code_object_from_python(object.get());
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ((*r)->slotmap.size(), 1u);
  // The int key 1 is skipped, not converted to text; otherwise its slot 0 would compete with the 5
  // of the str key "1".
  EXPECT_EQ((*r)->slotmap.at("1"), 5u);
  EXPECT_TRUE((*r)->is_pure);
}

TEST_F(ConversionTest, CodeObjectInstancesAreSharedNotCopied) {
  CodeRef code = make_code(0, -1, 0);
  PyRef instance = wrap_code_object(code);
  auto r = code_object_from_python(instance.get());
  ASSERT_TRUE(r);
  // Comparing addresses shows that the result is the same code object, not an equal copy.
  EXPECT_EQ(r->get(), code.get());
}

TEST_F(ConversionTest, PureOutputBecomesNestedCodeObjects) {
  using engine::PurePattern;
  using engine::PureConstant;
  engine::PureCodeObject nested;
  nested.name = "inner";
  nested.nlocals = 3;
  nested.constants.push_back(PureConstant::adopt(engine::make_str("lit")));
  // Or[ Tuple[ Or[Literal "lit", Wildcard], Star(-1), Star(2) ], Capture(1) ]
  std::vector<PurePattern> inner_or;
  inner_or.push_back(PurePattern::literal_of(PureConstant::adopt(engine::make_str("lit"))));
  inner_or.push_back(PurePattern::wildcard());
  std::vector<PurePattern> elements;
  elements.push_back(PurePattern::or_of(std::move(inner_or)));
  elements.push_back(PurePattern::star(-1));
  elements.push_back(PurePattern::star(2));
  std::vector<PurePattern> outer;
  outer.push_back(PurePattern::tuple_of(std::move(elements)));
  outer.push_back(PurePattern::capture(1));
  nested.patterns.push_back(PurePattern::or_of(std::move(outer)));
  nested.line_table = {0, 4};
  nested.union_members.push_back({TypeAnnotation::builtin(0), TypeAnnotation::named("P")});

  engine::PureCompileOutput output;
  output.code.name = "<module>";
  // Function indices point into function_codes, which holds one entry here. The two 0s both name
  // "inner"; 7 names nothing there and has to come out as a plain Function value 7.
  output.code.constants.push_back(PureConstant::adopt(engine::pure_func_index(0)));
  output.code.constants.push_back(PureConstant::adopt(engine::pure_func_index(0)));
  output.code.constants.push_back(PureConstant::adopt(engine::pure_func_index(7)));
  output.code.constants.push_back(PureConstant::adopt(engine::pure_small_int(3)));
  // In defaults, the error word means a parameter without a usable default, and the conversion has
  // to turn it into kUnboundMarker.
  output.code.defaults.push_back(PureConstant::adopt(engine::PURE_ERROR_WORD));
  output.function_codes.push_back(std::move(nested));

  auto record = code_object_to_python(output.code, output.function_codes, output.function_codes.size());
  ASSERT_TRUE(record) << error_text(record.error());
  const auto& constants = record->constants;
  // The checks below index constants 0 to 3, so a wrong count has to stop the test here.
  ASSERT_EQ(constants.size(), 4u);
  ASSERT_TRUE(constants[0].get().is(Tag::Handle));
  ASSERT_TRUE(constants[1].get().is(Tag::Handle));
  PyRef first = to_pyobject(constants[0].get());
  PyRef second = to_pyobject(constants[1].get());
  ASSERT_TRUE(is_code_object(first.get()));
  EXPECT_NE(first.get(), second.get());  // one instance per constant
  EXPECT_EQ(constants[2].get(), make_value(Tag::Function, 7));
  EXPECT_EQ(constants[3].get(), small_int(3));
  EXPECT_EQ(record->defaults[0].get(), kUnboundMarker);

  // This refers to the code held by the object in first, so first has to stay alive as long as
  // inner is used.
  const CodeObject& inner = *as_code_object(first.get())->code;
  EXPECT_EQ(inner.name, "inner");
  EXPECT_EQ(inner.line_table, (std::vector<uint32_t>{0, 4}));
  EXPECT_EQ(inner.union_members.size(), 1u);
  // patterns[0] is the outer Or; its item 0 is the tuple and its item 1 the capture. Within the
  // tuple, item 0 is the inner Or, whose first item is the literal.
  const VMPattern& tuple = inner.patterns[0].items[0];
  ASSERT_EQ(tuple.kind, PatternKind::Tuple);
  EXPECT_EQ(show(tuple.items[0].items[0].literal.get()), "'lit'");
  // Star slots are signed: -1 has to survive the conversion beside a real slot such as 2.
  EXPECT_EQ(tuple.items[1].star_slot, -1);
  EXPECT_EQ(tuple.items[2].star_slot, 2);
  EXPECT_EQ(inner.patterns[0].items[1].slot, 1u);
}

// Str constants that read as names (keys, words) are interned: the same text in two codes is one
// object, so that a dict built in one finds the key read in the other by identity, and it is the
// interpreter's own interned str of that text (the empty str and single characters too). Other
// texts are converted as they are.
TEST_F(ConversionTest, NameLikeStrConstantsAreSharedAcrossCodes) {
  using engine::PureConstant;
  struct Row {
    const char* text;
    bool shared;
  };
  // Letters, digits and underscores qualify, as does the empty text; a space, a hyphen or the
  // non-ASCII letter in the last row rules a text out.
  const Row rows[] = {{"red", true},     {"key_2", true}, {"Black", true}, {"", true},
                      {"x", true},       {"_", true},     {"red fox", false}, {"a-b", false},
                      {"w\xc3\xb6rd", false}};
  engine::PureCodeObject nested;
  nested.name = "inner";
  engine::PureCompileOutput output;
  output.code.name = "<module>";
  // The function index takes constant 0 of the outer code, so row i sits at i + 1 there but at i
  // in the nested code.
  output.code.constants.push_back(PureConstant::adopt(engine::pure_func_index(0)));
  for (const Row& row : rows) {
    nested.constants.push_back(PureConstant::adopt(engine::make_str(row.text)));
    // The two codes get separately made strings, so a shared object in the result can only come
    // from the conversion.
    output.code.constants.push_back(PureConstant::adopt(engine::make_str(row.text)));
  }
  output.function_codes.push_back(std::move(nested));
  auto record = code_object_to_python(output.code, output.function_codes, output.function_codes.size());
  ASSERT_TRUE(record) << error_text(record.error());
  PyRef code = to_pyobject(record->constants[0].get());
  ASSERT_TRUE(is_code_object(code.get()));
  const CodeObject& inner = *as_code_object(code.get())->code;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    PyRef outer_text = to_pyobject(record->constants[i + 1].get());
    PyRef inner_text = to_pyobject(inner.constants[i].get());
    ASSERT_TRUE(outer_text && inner_text) << rows[i].text;
    EXPECT_STREQ(PyUnicode_AsUTF8(outer_text.get()), rows[i].text);
    EXPECT_STREQ(PyUnicode_AsUTF8(inner_text.get()), rows[i].text);
    // Checked in both directions: texts that do not read as names must stay two distinct objects.
    EXPECT_EQ(outer_text.get() == inner_text.get(), rows[i].shared) << rows[i].text;
    // Returns the interpreter's interned str for the text, creating it if there is none yet. A
    // converted str that was not interned is therefore a different object from this one.
    PyRef interned = PyRef::steal(PyUnicode_InternFromString(rows[i].text));
    ASSERT_TRUE(interned) << rows[i].text;
    EXPECT_EQ(outer_text.get() == interned.get(), rows[i].shared) << rows[i].text;
  }
}

// A tuple constant of name-like strs (a keyword call's names) holds the interpreter's interned
// strs of its texts; a tuple with any other item is converted as it is, its items equal.
TEST_F(ConversionTest, NameTupleConstantsHoldInternedStrs) {
  using engine::PureConstant;
  using engine::PureRef;
  auto strs = [](std::initializer_list<const char*> texts) {
    std::vector<PureRef> items;
    for (const char* text : texts) items.push_back(PureRef::adopt(engine::make_str(text)));
    return items;
  };
  // One item that is not a str is enough to leave the tuple's other items alone, so "maxsplit" is
  // not interned here although it is in the first tuple. In the second tuple, "red fox" does the
  // same to "errors".
  std::vector<PureRef> mixed = strs({"maxsplit"});
  mixed.push_back(PureRef::adopt(engine::pure_small_int(3)));
  engine::PureCompileOutput output;
  output.code.name = "<module>";
  output.code.constants.push_back(PureConstant::adopt(engine::make_tuple(strs({"maxsplit", "errors", "x"}))));
  output.code.constants.push_back(PureConstant::adopt(engine::make_tuple(strs({"errors", "red fox"}))));
  output.code.constants.push_back(PureConstant::adopt(engine::make_tuple(std::move(mixed))));
  auto record = code_object_to_python(output.code, output.function_codes, output.function_codes.size());
  ASSERT_TRUE(record) << error_text(record.error());
  const struct {
    std::vector<const char*> texts;
    std::vector<bool> interned;
  } rows[] = {{{"maxsplit", "errors", "x"}, {true, true, true}}, {{"errors", "red fox"}, {false, false}},
              {{"maxsplit"}, {false}}};
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    PyRef tuple = to_pyobject(record->constants[r].get());
    // The PyTuple_GET_* macros below do not check their argument, so the type has to be settled
    // first.
    ASSERT_TRUE(tuple && PyTuple_CheckExact(tuple.get())) << r;
    for (std::size_t i = 0; i < rows[r].texts.size(); ++i) {
      // A borrowed reference, valid while tuple holds the item.
      PyObject* const item = PyTuple_GET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i));
      EXPECT_STREQ(PyUnicode_AsUTF8(item), rows[r].texts[i]);
      PyRef interned = PyRef::steal(PyUnicode_InternFromString(rows[r].texts[i]));
      EXPECT_EQ(item == interned.get(), rows[r].interned[i]) << rows[r].texts[i];
    }
  }
  // The table row for this tuple lists just its text, so its length and its number 3 are checked
  // here.
  PyRef mixed_tuple = to_pyobject(record->constants[2].get());
  EXPECT_EQ(PyTuple_GET_SIZE(mixed_tuple.get()), 2);
  EXPECT_EQ(PyLong_AsLong(PyTuple_GET_ITEM(mixed_tuple.get(), 1)), 3);
}


// The output of a compilation, converted as it is consumed, gives the records the copying form
// gives: a chain of nested codes each referred to once, and a code referred to twice (each
// reference still an instance of its own, each whole).
TEST_F(ConversionTest, ConsumedOutputConvertsAsTheCopyingForm) {
  using engine::PureConstant;
  // Apart from the name, the global derived from it and the constants, the codes are identical, so
  // a mixed-up code shows in the description by its name, as in "f0_global".
  auto function = [](const char* name, std::vector<PureConstant> constants) {
    engine::PureCodeObject code;
    code.name = name;
    code.bytecode = {Instruction{OpCode::LoadConst, 0}, Instruction{OpCode::Return, 0}};
    code.line_table = {3, 9};
    code.names = {std::string(name) + "_global"};
    code.varnames = {"a", "b"};
    code.slotmap.insert_or_assign("a", 0);
    code.slotmap.insert_or_assign("b", 1);
    code.nlocals = 2;
    code.nargs = 1;
    code.complexity = 2;
    code.constants = std::move(constants);
    return code;
  };
  // The references come first and the str "s" last, so references {0, 1} give constants 0 and 1 as
  // codes and constant 2 as text.
  auto constants = [](const std::vector<uint32_t>& indices) {
    std::vector<PureConstant> out;
    for (uint32_t i : indices) out.push_back(PureConstant::adopt(engine::pure_func_index(i)));
    out.push_back(PureConstant::adopt(engine::make_str("s")));
    return out;
  };
  // Each code's fields, and those of the codes its constants hold, in constant order.
  auto describe = [](const CodeObject& top) {
    std::string out;
    // Bare pointers are enough: a nested code is kept alive by the constant that holds it, and top
    // outlives the walk. Nothing records visited codes, so one referred to twice is described
    // twice, and a cycle would not end.
    std::vector<const CodeObject*> work{&top};
    while (!work.empty()) {
      const CodeObject* code = work.back();
      work.pop_back();
      out += fmt::format("{} {} {} [{}] [{}] {};", code->name, code->bytecode.size(), code->line_table.size(),
                         fmt::join(code->names, ","), fmt::join(code->varnames, ","), code->slotmap.size());
      for (const auto& c : code->constants) {
        // Other tags carry no Python object to look into. Handles to objects that are not code are
        // passed over by the check below.
        if (!c.get().is(Tag::Handle)) continue;
        PyRef object = to_pyobject(c.get());
        if (is_code_object(object.get())) work.push_back(as_code_object(object.get())->code.get());
      }
    }
    return out;
  };
  struct Case {
    std::vector<std::vector<uint32_t>> references;  // module's, then each function's
    bool recurses;
  } cases[] = {
      {{{0}, {1}, {}}, false},     // a chain: module -> f0 -> f1
      {{{0, 1}, {}, {}}, false},   // siblings
      {{{0, 0}, {}}, false},       // one code referred to twice
      {{{0}, {1}, {1}}, true},     // f1 referred to by f0 and by itself
  };
  for (const Case& c : cases) {
    // Builds a new output on each call, since the consuming form uses up the one it is given.
    // Entry 0 of references is the module and entry i is function i - 1.
    auto output_of = [&] {
      engine::PureCompileOutput output;
      output.code = function("<module>", constants(c.references[0]));
      for (std::size_t i = 1; i < c.references.size(); ++i)
        output.function_codes.push_back(function(fmt::format("f{}", i - 1).c_str(), constants(c.references[i])));
      return output;
    };
    engine::PureCompileOutput copied = output_of();
    auto expected = code_object_to_python(copied.code, copied.function_codes, copied.function_codes.size());
    // The temporary selects the consuming form; the named output above goes through the copying
    // one.
    auto consumed = code_object_to_python(output_of());
    if (c.recurses) {
      // A code that refers to itself recurses into the depth limit either way.
      ASSERT_FALSE(expected);
      ASSERT_FALSE(consumed);
      EXPECT_EQ(error_text(consumed.error()), error_text(expected.error()));
      // Neither form produced a record, so there is nothing to describe.
      continue;
    }
    ASSERT_TRUE(expected) << error_text(expected.error());
    ASSERT_TRUE(consumed) << error_text(consumed.error());
    // With references {0, 0}, a code moved out at its first use would be empty at the second, and
    // its description would differ from the copying form's.
    EXPECT_EQ(describe(*consumed), describe(*expected));
    // Two references in the module mean that constants 0 and 1 are both codes. They must be
    // separate instances even when both name f0.
    if (c.references[0].size() == 2) {
      PyRef first = to_pyobject(consumed->constants[0].get());
      PyRef second = to_pyobject(consumed->constants[1].get());
      EXPECT_NE(first.get(), second.get());
    }
  }
}

}  // namespace
}  // namespace velmor::vm
