/*
 * Checks which values count as the same key in the engine's dicts and sets, and what happens to
 * values that cannot be keys. Values are turned into hash keys first; the tests compare those keys
 * directly, then through dict and set cells, where the first of several equal keys stays stored.
 * Struct instances become keys only through a host table of callbacks, which a small fake host
 * supplies here. The last test covers the type names that the error texts rely on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/collections/accessors.h"
#include "engine/collections/map_keys.h"
#include "engine/collections/pure_dict.h"
#include "engine/collections/pure_set.h"
#include "engine/function_cell.h"
#include "engine/pure_cells.h"
#include "pure_test_support.h"

namespace velmor::engine {
namespace {

using namespace testing_support;

// One row of the equality table. Each side holds its own reference, so a row can compare two
// separate cells with the same content.
struct KeyCase {
  const char* what;
  PureRef a;
  PureRef b;
  bool same_key;
};

TEST(HashKey, EqualityClasses) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Numbers match across types when both have the same integral value, but floats only within a
  // range: 2.0**46 matches its big cell, while 2.0**63 and -2.0**63 do not. A complex with a zero
  // imaginary part, of either sign, acts as its real part; otherwise even the sign of a zero real
  // part counts. NaN differs from itself, inside tuples too.
  KeyCase cases[] = {
      {"1 and 1.0", integer(1), flt(1.0), true},
      {"1 and true", integer(1), own(kPureTrue), true},
      {"1.0 and true", flt(1.0), own(kPureTrue), true},
      {"0 and false", integer(0), own(kPureFalse), true},
      {"0 and -0.0", integer(0), flt(-0.0), true},
      {"2.5 twice", flt(2.5), flt(2.5), true},
      {"2.5 and 2", flt(2.5), integer(2), false},
      {"inf twice", flt(inf), flt(inf), true},
      {"NaN twice", flt(nan), flt(nan), false},
      {"2**63 and 2.0**63", big("9223372036854775808"), flt(9223372036854775808.0), false},
      {"2**63 in two cells", big("9223372036854775808"), big("9223372036854775808"), true},
      {"2**64 and 2**63", big("18446744073709551616"), big("9223372036854775808"), false},
      {"big cell 5 and 5", big("5"), integer(5), true},
      {"2**46 cell and 2.0**46", big("70368744177664"), flt(70368744177664.0), true},
      {"-2**63 cell and -2.0**63", big("-9223372036854775808"), flt(-9223372036854775808.0), false},
      {"complex 3+0j and 3.0", complex_obj(3, 0), flt(3.0), true},
      {"complex 3-0j and 3", complex_obj(3, -0.0), integer(3), true},
      {"complex 1+2j twice", complex_obj(1, 2), complex_obj(1, 2), true},
      {"complex 0+1j and -0+1j", complex_obj(0.0, 1), complex_obj(-0.0, 1), false},
      {"str a in two cells", str("a"), str("a"), true},
      {"str a and b", str("a"), str("b"), false},
      {"str 1 and 1", str("1"), integer(1), false},
      {"nil and nil", own(kPureNil), own(kPureNil), true},
      {"nil and 0", own(kPureNil), integer(0), false},
      {"nil and false", own(kPureNil), own(kPureFalse), false},
      {"enum 3 twice", own(pure_enum(3)), own(pure_enum(3)), true},
      {"enum 3 and 3", own(pure_enum(3)), integer(3), false},
      {"(1, a) and (1.0, a)", tuple({integer(1), str("a")}), tuple({flt(1.0), str("a")}), true},
      {"(1,) and (1, 2)", tuple({integer(1)}), tuple({integer(1), integer(2)}), false},
      {"(nan,) twice", tuple({flt(nan)}), tuple({flt(nan)}), false},
  };
  // Hashes can be compared only when made with the same keys, so one set serves the whole table.
  const SipKeys keys = next_map_keys();
  for (const KeyCase& c : cases) {
    HashKey a = key_of(c.a);
    HashKey b = key_of(c.b);
    EXPECT_EQ(hash_keys_equal(a, b), c.same_key) << c.what;
    // Equality must not depend on which side is the stored key and which the probe.
    EXPECT_EQ(hash_keys_equal(b, a), c.same_key) << c.what << " (swapped)";
    // Equal keys must hash alike or a lookup would miss them. Unequal keys may collide, so nothing
    // is asked of their hashes.
    if (c.same_key) {
      EXPECT_EQ(a.hash(keys), b.hash(keys)) << c.what;
    }
  }
  // i64 extremes have an integral view whichever variant carries them.
  EXPECT_TRUE(hash_keys_equal(HashKey::from_int(std::numeric_limits<int64_t>::min()),
                              key_of(big("-9223372036854775808"))));
}

TEST(HashKey, StructKeysCompareShapeAndFieldsOnly) {
  auto point = [](uint32_t type_id, uint64_t shape, HashKey field, std::optional<int64_t> h) {
    // The field is moved in because building the vector from an initializer list would need a
    // copy.
    std::vector<HashKey> fields;
    fields.push_back(std::move(field));
    return HashKey::strukt(type_id, shape, std::move(fields), h);
  };
  // The type ids (1 and 2) and the hash overrides (none and 99) differ, yet the keys are equal:
  // both have shape 7 and a field worth 1, once as an integer and once as a float.
  EXPECT_TRUE(hash_keys_equal(point(1, 7, HashKey::from_int(1), std::nullopt),
                              point(2, 7, HashKey::from_float_bits(pure_float(1.0).bits), 99)));
  EXPECT_FALSE(hash_keys_equal(point(1, 7, HashKey::from_int(1), std::nullopt),
                               point(1, 8, HashKey::from_int(1), std::nullopt)));
  // The debug form does show the type id and the hash override, though equality ignores both.
  EXPECT_EQ(point(3, 4, HashKey::from_int(5), 6).debug_form(),
            "Struct { type_id: 3, shape_sig: 4, fields: [Int(5)], hash_override: Some(6) }");
}

// 1, 1.0 and true share one entry: it keeps the key 1 and its first position, while its value goes
// from "int" to "float" to "bool". With "x" that makes two entries.
TEST(PureDict, EqualKeyKeepsFirstKeyAndPositionAndTakesNewValue) {
  PureRef d = own(make_dict());
  dict_set(d.get(), key_of(integer(1)), str("int"));
  dict_set(d.get(), key_of(str("x")), str("x"));
  dict_set(d.get(), key_of(flt(1.0)), str("float"));
  dict_set(d.get(), key_of(own(kPureTrue)), str("bool"));
  // A reference into the live cell, which d keeps alive, so the size read at the end includes the
  // later inserts.
  const DictCell& cell = *d->as_dict();
  ASSERT_EQ(cell.dict.size(), 2u);
  auto keys = dict_keys(cell);
  EXPECT_EQ(keys[0].get(), pure_small_int(1));  // the first key, still an int
  EXPECT_EQ(keys[1]->as_str()->text, "x");
  auto values = dict_values(cell);
  EXPECT_EQ(values[0]->as_str()->text, "bool");

  // NaN never finds itself: two inserts, two entries.
  dict_set(d.get(), key_of(flt(std::nan(""))), integer(1));
  dict_set(d.get(), key_of(flt(std::nan(""))), integer(2));
  EXPECT_EQ(cell.dict.size(), 4u);
}

TEST(PureDict, GetReportsMissingKeyByDebugForm) {
  PureRef d = own(make_dict());
  dict_set(d.get(), key_of(tuple({integer(1), str("a")})), integer(7));
  // The probe holds 1.0 where the stored tuple holds 1, so element equality is what finds it.
  auto hit = dict_get(*d->as_dict(), key_of(tuple({flt(1.0), str("a")})));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->get(), pure_small_int(7));
  auto miss = dict_get(*d->as_dict(), key_of(str("zz\n")));
  ASSERT_FALSE(miss);
  // The error carries the key's debug form, which escapes the newline and so stays on one line.
  EXPECT_EQ(fmt_pure_vm_error(miss.error()), "KeyError: Str(\"zz\\n\")");
  auto snapshot = dict_key_snapshot(*d->as_dict());
  // Looking up with 1.0 leaves the stored key as it was, still Int(1).
  EXPECT_EQ(snapshot.at(0).debug_form(), "Tuple([Int(1), Str(\"a\")])");
}

TEST(PureSet, KeepsFirstMemberInInsertionOrder) {
  PureRef s = own(make_set());
  // 2.0 and 1 go in first. Then 2 matches 2.0, while true and 1+0j both match 1, so two members
  // remain in their first form.
  for (PureRef v : {flt(2.0), integer(1), integer(2), own(kPureTrue), complex_obj(1, 0)})
    set_add(s.get(), key_of(v));
  auto members = set_members(*s->as_set());
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].get(), pure_float(2.0));
  EXPECT_EQ(members[1].get(), pure_small_int(1));
}

TEST(HashKey, UnhashableValuesNameTheirType) {
  struct Case {
    PureRef value;
    const char* text;
  };
  // No host is passed, so a struct can only be called 'struct'. For a tuple the error names the
  // element that failed, here the set, not the tuple.
  Case cases[] = {
      {list({integer(1)}), "TypeError: unhashable type: 'list'"},
      {own(make_struct(4, {})), "TypeError: unhashable type: 'struct'"},
      {own(make_bytes("b")), "TypeError: unhashable type: 'bytes'"},
      {own(make_dict()), "TypeError: unhashable type: 'dict'"},
      {own(make_meta_object()), "TypeError: unhashable type: 'meta'"},
      {own(pure_func_index(2)), "TypeError: unhashable type: 'function'"},
      {tuple({integer(1), own(make_set())}), "TypeError: unhashable type: 'set'"},
  };
  for (const Case& c : cases) {
    auto k = to_hash_key(c.value.get());
    ASSERT_FALSE(k) << c.text;
    EXPECT_EQ(k.error().kind, PureVmErrorKind::TypeError);
    EXPECT_EQ(fmt_pure_vm_error(k.error()), c.text);
  }
}

// A host with one struct type, id 1, named Point; whether it hashes or only defines op_eq is
// up to the test.
struct PointHost {
  bool has_hash = false;
  bool has_op_eq = false;
  // Lets a test see that making one key calls the hash method exactly once.
  int hash_calls = 0;

  StructKeyHost table() {
    StructKeyHost h;
    // The callbacks capture nothing and reach their state through this pointer, so the PointHost
    // must outlive the table and stay where it is.
    h.context = this;
    // A non-null result is all that says a hash method exists. The context pointer serves as that
    // token, and call_hash ignores it.
    h.find_hash_method = [](void* c, uint32_t) -> const void* {
      return static_cast<PointHost*>(c)->has_hash ? c : nullptr;
    };
    h.defines_op_eq = [](void* c, uint32_t) { return static_cast<PointHost*>(c)->has_op_eq; };
    h.type_name = [](void*, uint32_t) { return std::string("Point"); };
    h.call_hash = [](void* c, const void*, PureValue) -> PureResult<int64_t> {
      ++static_cast<PointHost*>(c)->hash_calls;
      return 42;
    };
    h.shape_sig = [](void*, uint32_t) -> uint64_t { return 0xABC; };
    return h;
  }
};

TEST(HashKey, StructInstancesThroughAHost) {
  std::vector<PureRef> fields;
  fields.push_back(integer(1));
  fields.push_back(str("y"));
  PureRef p = own(make_struct(1, std::move(fields)));

  // Equality without a hash is refused, since equal instances could then hash differently. The
  // error uses the name given by the host.
  PointHost eq_only{.has_op_eq = true};
  StructKeyHost h1 = eq_only.table();
  auto refused = to_hash_key(p.get(), &h1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_pure_vm_error(refused.error()),
            "TypeError: unhashable type: 'Point' (defines op_eq without op_hash)");
  // A refused conversion must leave the instance unmarked.
  EXPECT_FALSE(p->as_struct()->hashed.load());

  PointHost hashing{.has_hash = true, .has_op_eq = true};
  StructKeyHost h2 = hashing.table();
  auto k = to_hash_key(p.get(), &h2);
  ASSERT_TRUE(k);
  EXPECT_EQ(hashing.hash_calls, 1);
  // A successful conversion marks the source instance as hashed, and the key takes its shape and
  // hash from the host's answers, 0xABC and 42.
  EXPECT_TRUE(p->as_struct()->hashed.load());
  EXPECT_EQ(k->struct_key().shape_sig, 0xABCu);
  EXPECT_EQ(k->struct_key().hash_override, 42);

  // Back to a value: a new instance with its own serial, already marked as hashed.
  PureRef back = own(hash_key_to_value(*k));
  ASSERT_TRUE(back->is(PureTag::Struct));
  EXPECT_NE(back->as_struct()->serial, p->as_struct()->serial);
  EXPECT_TRUE(back->as_struct()->hashed.load());
  EXPECT_EQ(back->as_struct()->type_id, 1u);
  // This compares cell addresses: the rebuilt instance shares the string cell instead of copying
  // its text.
  EXPECT_EQ(back->as_struct()->fields[1]->as_str(), p->as_struct()->fields[1]->as_str());
}

TEST(PureTypeName, EveryKindOfWord) {
  struct Case {
    PureRef value;
    std::string_view name;
  };
  // Several representations share a name: small integers and big cells are both "int", function
  // indexes and function cells both "function".
  Case cases[] = {
      {flt(0.5), "float"},          {integer(3), "int"},
      {big("1"), "int"},            {own(kPureTrue), "bool"},
      {own(kPureNil), "NoneType"},  {own(pure_enum(1)), "enum"},
      {own(pure_func_index(0)), "function"}, {own(make_function(nullptr, {})), "function"},
      {own(make_struct(1, {})), "struct"},
      {str(""), "str"},             {list({}), "list"},
      {own(make_dict()), "dict"},   {tuple({}), "tuple"},
      {own(make_set()), "set"},     {own(make_bytes("")), "bytes"},
      {own(pure_type_ref(5)), "type"}, {own(make_meta_object()), "meta"},
      {complex_obj(1, 1), "complex"},
      {own(make_extension_object("e", integer(1))), "extended"},
      {own(make_module_object("m", nullptr)), "module"},
  };
  for (const Case& c : cases) EXPECT_EQ(pure_type_name(c.value.get()), c.name) << c.name;

  // Kinds 6 and up have no layout; only their name is defined.
  PureRef odd = complex_obj(0, 0);
  auto* h = odd->as_heap();
  h->kind_word = kHeapKindBase + 7;
  EXPECT_EQ(pure_type_name(odd.get()), "extended");
  // The real kind goes back before odd lets go of the cell, so that it is released as the complex
  // it is.
  h->kind_word = heap_kind_word(HeapKind::Complex);
}

}  // namespace
}  // namespace velmor::engine
