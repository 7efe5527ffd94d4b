// Matching values against compiled patterns: literals, alternatives, sequences, enums and
// structs (registry instances, proxies of other pipelines, foreign objects), with the names of
// struct and enum patterns resolved through a frame.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "numeric/pattern_support.h"
#include "runtime/enums/enum_variants.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/object_table.h"
#include "runtime/vm/instructions/pattern_match.h"

namespace velmor::vm {
namespace {

using testing::any;
using testing::bindings_text;
using testing::cap;
using testing::error_text;
using testing::lit;
using testing::PatternTest;
using testing::release_all;
using testing::seq;
using testing::star;

// What a frame offers beyond its locals: names bound in outer scopes, and which enum names are
// bound.
struct OuterNames {
  std::map<std::string, Value, std::less<>> values;
  std::set<std::string, std::less<>> enums;

  static tl::expected<std::optional<Value>, PyError> lookup(void* frame, std::string_view name) {
    auto* self = static_cast<OuterNames*>(frame);
    auto it = self->values.find(name);
    if (it == self->values.end()) return std::nullopt;
    return clone_value(it->second);
  }
  static bool is_bound(void* frame, std::string_view name) {
    return static_cast<OuterNames*>(frame)->enums.contains(name);
  }
};

class MatchTest : public PatternTest {
 protected:
  std::string match(const VMPattern& pattern, Value subject) {
    std::vector<Value> taken;
    PatternNames names{&slotmap_, locals_, &outer_, OuterNames::lookup, OuterNames::is_bound};
    MatchResult r = match_pattern_vm(pattern, subject, registry_.get(), names, taken);
    std::string out;
    if (!r)
      out = error_text(r.error());
    else if (!*r)
      out = "no match";
    else
      out = (*r)->empty() ? "match" : bindings_text(**r);
    release_all(r && *r ? &**r : nullptr, taken);
    return out;
  }

  // A struct type object as the user-type layer's class shows it.
  Value struct_type_object(uint64_t signature) {
    std::string source =
        fmt::format("type('VelmorStructType', (), {{'shape_signature': lambda self: {}}})()", signature);
    return value(source.c_str());
  }

  SlotMap slotmap_;
  std::vector<Value> locals_ = std::vector<Value>(8, kNil);
  OuterNames outer_;
};

TEST_F(MatchTest, LiteralsOrAndSequences) {
  Value text = value("'abc'");
  Value big = value("2**80");
  struct Row {
    VMPattern pattern;
    const char* subject;
    const char* expected;
  };
  const Row rows[] = {
      {lit(small_int(1)), "1.0", "match"},
      {lit(small_int(1)), "True", "match"},  // undecided natively: Python's 1 == True
      {lit(small_int(1)), "2", "no match"},
      {lit(text), "'ab' + 'c'", "match"},
      {lit(text), "b'abc'", "no match"},
      {lit(big), "2**80", "match"},
      {lit(value_from_float(std::nan(""))), "float('nan')", "no match"},
      {lit(small_int(1)), "type('Bad', (), {'__eq__': lambda s, o: 1 // 0})()",
       "ZeroDivisionError: integer division or modulo by zero"},
      {VMPattern::or_of({lit(small_int(1)), cap(0)}), "5", "0=5"},
      {VMPattern::or_of({lit(small_int(1)), cap(0)}), "1", "match"},
      {VMPattern::or_of({lit(small_int(1)), lit(small_int(2))}), "3", "no match"},
      {seq({cap(0), star(1)}), "(x * 10 for x in (1, 2, 3))", "0=10 1=[20, 30]"},
      {seq({cap(0), star(1)}), "5", "no match"},
      {seq({cap(0), star(1), cap(2)}), "(1, 2, 3, 4)", "0=1 2=4 1=[2, 3]"},
      {seq({cap(0), star(-1), cap(2)}), "[1, 2]", "0=1 2=2"},
      {seq({star(0), star(1)}), "[1, 2]", "no match"},
      {seq({cap(0), cap(1)}), "[1]", "no match"},
      {seq({cap(0), cap(1)}), "[1, 2, 3]", "no match"},
      {seq({cap(0), lit(small_int(1))}), "[2**70, 2]", "no match"},  // 2**70 bound, then released
      {seq({seq({cap(0), any()}), cap(1)}), "[[1, 2], 3]", "0=1 1=3"},
      {seq({cap(0), cap(1)}), "(1 // (1 - x) for x in (0, 1))",
       "ZeroDivisionError: integer division or modulo by zero"},
  };
  for (const Row& row : rows) EXPECT_EQ(match(row.pattern, value(row.subject)), row.expected) << row.subject;
}

// The in-place matcher of exact lists and tuples gives the full matcher's answer and bindings
// wherever it decides; the rows marked decided must not be left to the full matcher (nested
// sequences, small-int literals, names of plain items), the others may.
TEST_F(MatchTest, InPlaceSequencesAgreeWithTheFullMatcher) {
  // A pair pattern nested `depth` times around a name: (x, 0), ((x, 0), 0), ...
  auto nested = [](int depth) {
    VMPattern p = cap(0);
    for (int i = 0; i < depth; ++i) p = seq({std::move(p), lit(small_int(0))});
    return p;
  };
  auto nested_subject = [](int depth) {
    std::string s = "7";
    for (int i = 0; i < depth; ++i) s = "[" + s + ", 0]";
    return s;
  };
  const std::string deep = nested_subject(12), shallow = nested_subject(3);
  std::vector<VMPattern> nine;
  for (uint64_t slot = 0; slot < 9; ++slot) nine.push_back(cap(slot % 8));
  struct Row {
    VMPattern pattern;
    std::string subject;
    bool decided;
  };
  Row rows[] = {
      {seq({cap(0), cap(1)}), "[3, 4]", true},
      {seq({cap(0), cap(1)}), "(3, 'x')", true},
      {seq({cap(0), cap(1)}), "[3]", true},
      {seq({cap(0), lit(small_int(1))}), "[2, 1]", true},
      {seq({cap(0), lit(small_int(1))}), "[2, 2]", true},
      {seq({cap(0), lit(small_int(1))}), "[2, 2**70]", true},
      {seq({cap(0), lit(small_int(1))}), "['a', [1]]", true},
      {seq({cap(0), lit(small_int(1))}), "[2, 1.0]", false},  // equal as Python compares
      {seq({cap(0), lit(small_int(1))}), "[2, True]", false},
      {seq({lit(small_int(1)), cap(0)}), "[2, object()]", true},  // the first element decides
      {seq({cap(0), seq({cap(1), any()})}), "[1, (2, 3)]", true},
      {seq({cap(0), seq({cap(1), any()})}), "[1, [2]]", true},
      {seq({cap(0), seq({cap(1), any()})}), "[1, 'ab']", false},  // a str is a sequence too
      {seq({cap(0), seq({cap(1), any()})}), "[1, 'abc']", true},  // of its length
      {seq({cap(0), seq({cap(1), any()})}), "[1, b'a']", true},
      {seq({cap(0), seq({cap(1), any()})}), "[1, 5]", true},  // numbers, bools and None are none
      {seq({cap(0), seq({cap(1), any()})}), "[1, 2**70]", true},
      {seq({cap(0), seq({cap(1), any()})}), "[1, 2.5]", true},
      {seq({cap(0), seq({cap(1), any()})}), "[1, None]", true},
      {seq({cap(0), seq({cap(1), any()})}), "[1, True]", true},
      {seq({cap(0), seq({cap(1), any()})}), "[1, type('Int', (int,), {})(5)]", false},
      {seq({cap(0), seq({cap(1), any()})}), "[1, type('Text', (str,), {})('abc')]", false},
      {seq({cap(0), cap(1)}), "'abc'", true},
      {seq({cap(0), cap(1)}), "b'ab'", false},
      {seq({cap(0), star(1), cap(2)}), "'a'", true},
      {seq({cap(0), star(1), cap(2)}), "'abc'", false},
      {seq({star(0), star(1)}), "'abc'", true},
      {seq({cap(0), lit(value_from_float(1.5))}), "[1, 2, 3]", true},  // the length before the elements
      {seq({cap(0), lit(value_from_float(1.5))}), "[1, 2]", false},
      {seq({seq({cap(0), star(1)}), cap(2)}), "[[1, 2, 3], 4]", false},
      {seq({seq({cap(0), star(1)}), cap(2)}), "[[1, 2, 3], 4, 5]", true},  // the lengths first
      {seq({cap(0), cap(1)}), "[1, object()]", false},
      {seq({lit(small_int(1)), lit(value_from_float(1.5))}), "[2, 1.5]", true},  // it stops at the first
      {seq({lit(small_int(1)), star(0)}), "[2, 3]", true},
      {seq({cap(0), star(1)}), "[1, 2]", false},  // a star of the same length as the list
      {seq(std::vector<VMPattern>(nine)), "list(range(9))", false},  // more names than in-place room
      {nested(3), shallow, true},
      {nested(3), "[[[7, 1], 0], 0]", true},
      {nested(12), deep, false},
  };
  for (Row& row : rows) {
    const Value subject = value(row.subject.c_str());
    ASSERT_TRUE(subject.is(Tag::Handle)) << row.subject;
    QuickBindings quick;
    const std::optional<bool> in_place =
        match_builtin_object(row.pattern, object_table().borrow(subject.index()), quick);
    EXPECT_EQ(in_place.has_value(), row.decided) << row.subject;
    const std::string full = match(row.pattern, subject);
    if (in_place) {
      Bindings bound(quick.items.begin(), quick.items.begin() + static_cast<std::ptrdiff_t>(quick.size));
      EXPECT_EQ(!*in_place ? "no match" : bound.empty() ? "match" : bindings_text(bound), full) << row.subject;
      std::vector<Value> none;
      release_all(&bound, none);
    } else {
      EXPECT_EQ(quick.size, 0u) << row.subject;
    }
  }
}

// A str literal is decided without Python against exact strs (by their text), exact lists,
// tuples, dicts and sets, numbers and bools, with the full matcher's answer; bytes and str
// subclasses are left to it.
TEST_F(MatchTest, StrLiteralsInPlaceAgreeWithTheFullMatcher) {
  const Value abc = value("'abc'"), euro = value("'a\\u20ac'");
  const VMPattern abc_pattern = lit(abc), euro_pattern = lit(euro);
  const VMPattern either = VMPattern::or_of({lit(small_int(0)), lit(euro)});
  struct Row {
    const VMPattern& pattern;
    const char* subject;
    std::optional<bool> in_place;
    bool matches;
  };
  const Row rows[] = {
      {abc_pattern, "'ab' + 'c'", true, true},
      {abc_pattern, "'abd'", false, false},
      {abc_pattern, "'ab'", false, false},
      {abc_pattern, "'\\u0100bc'", false, false},  // the same length in a wider kind
      {euro_pattern, "'a' + '\\u20ac'", true, true},
      {euro_pattern, "'ab'", false, false},
      {abc_pattern, "['abc']", false, false},
      {abc_pattern, "('abc',)", false, false},
      {abc_pattern, "{'abc': 1}", false, false},
      {abc_pattern, "frozenset({'abc'})", false, false},
      {abc_pattern, "b'abc'", std::nullopt, false},
      {abc_pattern, "type('Text', (str,), {'__eq__': lambda s, o: True})('x')", std::nullopt, true},
      {abc_pattern, "type('Any', (), {'__eq__': lambda s, o: True})()", std::nullopt, true},
      {either, "'a\\u20ac'", true, true},
      {either, "'a'", false, false},
  };
  for (const Row& row : rows) {
    const Value subject = value(row.subject);
    ASSERT_TRUE(subject.is(Tag::Handle)) << row.subject;
    QuickBindings quick;
    EXPECT_EQ(match_builtin_object(row.pattern, object_table().borrow(subject.index()), quick), row.in_place)
        << row.subject;
    EXPECT_EQ(quick.size, 0u);
    EXPECT_EQ(match(row.pattern, subject), row.matches ? "match" : "no match") << row.subject;
  }
  // Words: a number or a bool is never equal to a str, nil neither.
  for (const Value word : {small_int(3), value_from_float(2.5), kTrue, kNil}) {
    uint64_t slot = 0;
    EXPECT_EQ(match_immediate(abc_pattern, word, slot), ImmediateMatch::No);
    EXPECT_EQ(match(abc_pattern, word), "no match");
  }
}

TEST_F(MatchTest, EnumsBySymbolOrByQualifiedName) {
  outer_.enums = {"Color", "Shade"};
  Value red = enum_value(intern_enum_variant("Color", "Red").value());
  Value blue = enum_value(intern_enum_variant("Color", "Blue").value());
  EXPECT_EQ(match(VMPattern::enum_of("Color", "Red"), red), "match");
  EXPECT_EQ(match(VMPattern::enum_of("Color", "Red"), blue), "no match");
  EXPECT_EQ(match(VMPattern::enum_of("Color", "Red"), value("'Color.Red'")), "no match");
  // Never interned on this thread: the value is compared with the qualified name in Python.
  EXPECT_EQ(match(VMPattern::enum_of("Shade", "Dark"), value("'Shade.Dark'")), "match");
  EXPECT_EQ(match(VMPattern::enum_of("Shade", "Dark"), value("'Shade.Light'")), "no match");
  EXPECT_EQ(match(VMPattern::enum_of("Nowhere", "X"), red), "NameError: Nowhere");
}

TEST_F(MatchTest, StructsByShapeSignatureOrVariantName) {
  const uint32_t point = registry_->add_type({"Point", {"x", "y"}, 42});
  const uint32_t circle = registry_->add_type({"Shape.Circle", {"r"}, 7});
  Value big = *from_pyobject(eval("2**80").get());  // owned by the instance's fields
  Value p = keep(registry_->alloc_instance(point, {small_int(1), big}));
  Value c = keep(registry_->alloc_instance(circle, {value_from_float(2.5)}));

  slotmap_ = {{"Point", 3}, {"Shadowed", 4}, {"Num", 5}};
  locals_[3] = struct_type_object(42);
  locals_[4] = kNil;  // unbound here: the outer scopes decide
  locals_[5] = small_int(3);
  outer_.values = {{"Shadowed", struct_type_object(42)}, {"Remote", struct_type_object(77)}};

  auto point_xy = VMPattern::struct_of("Point", {{"x", 0}, {"y", 1}}, std::nullopt);
  EXPECT_EQ(match(point_xy, p), "0=1 1=1208925819614629174706176");
  EXPECT_EQ(match(VMPattern::struct_of("Shadowed", {{"y", 2}}, std::nullopt), p), "2=1208925819614629174706176");
  EXPECT_EQ(match(VMPattern::struct_of("Point", {{"z", 0}}, std::nullopt), p), "no match");
  EXPECT_EQ(match(point_xy, c), "no match");
  EXPECT_EQ(match(point_xy, small_int(5)), "no match");
  EXPECT_EQ(match(VMPattern::struct_of("Missing", {}, std::nullopt), p), "NameError: Missing");
  EXPECT_EQ(match(VMPattern::struct_of("Num", {}, std::nullopt), p),
            "TypeError: match pattern 'Num' is not a struct type");

  // A union variant is found by its qualified type name, without resolving the name.
  EXPECT_EQ(match(VMPattern::struct_of("Shape", {{"r", 0}}, "Circle"), c), "0=2.5");
  EXPECT_EQ(match(VMPattern::struct_of("Shape", {{"r", 0}}, "Square"), c), "no match");
  EXPECT_EQ(match(VMPattern::struct_of("Shape", {{"r", 0}}, "Circle"), value("type('Shape.Circle', (), {'r': 1.5})()")),
            "0=1.5");
  EXPECT_EQ(match(VMPattern::struct_of("Shape", {{"d", 0}}, "Circle"), value("type('Shape.Circle', (), {'r': 1.5})()")),
            "no match");

  // A proxy from another pipeline: its shape signature decides, its fields come from Python.
  PyRef fields = eval("[10, 2**81]");
  PyRef proxy = structs::new_detached_struct("Point", {"x", "y"}, std::move(fields), 77);
  Value remote = keep(*from_pyobject(proxy.get()));
  ASSERT_TRUE(remote.is(Tag::Handle));
  EXPECT_EQ(match(VMPattern::struct_of("Remote", {{"y", 0}, {"x", 1}}, std::nullopt), remote),
            "0=2417851639229258349412352 1=10");
  EXPECT_EQ(match(point_xy, remote), "no match");

  Value stray = keep(registry_->alloc_instance(99, {}));
  EXPECT_EQ(match(point_xy, stray),
            "RuntimeError: struct type #99 is not in this registry (a type declared inside an ND callback does "
            "not outlive the callback)");
}

}  // namespace
}  // namespace velmor::vm
