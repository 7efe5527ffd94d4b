// The shape signature is a wire format: frozen values and proxies from other processes find
// their type by it, so the byte stream below may never change.
#include "runtime/structs/struct_type.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/siphash.h"
#include "runtime/structs/struct_messages.h"
#include "tools/suggest/did_you_mean.h"

namespace velmor::structs {
namespace shape_stream {

constexpr engine::SipKeys kShapeKey{0, 0};
// The byte 0xFF does not occur in UTF-8 text, so it marks the end of a name without doubt: "ab"
// then "c" and "a" then "bc" give different streams.
constexpr uint8_t kNameEnd = 0xFF;

void write_name(engine::SipHasher13& h, std::string_view s) {
  h.write(s.data(), s.size());
  h.write_u8(kNameEnd);
}

// The count in front keeps neighbouring lists apart. Without it, traits A with mro B would feed
// the same bytes as traits A, B with an empty mro.
void write_names(engine::SipHasher13& h, std::span<const std::string> names) {
  h.write_u64(names.size());
  for (const std::string& n : names) write_name(h, n);
}

// The digests enter sorted, so the order in which the members were declared does not count.
void write_sorted_digests(engine::SipHasher13& h, std::vector<uint64_t> digests) {
  std::sort(digests.begin(), digests.end());
  h.write_u64(digests.size());
  for (uint64_t d : digests) h.write_u64(d);
}

uint64_t name_digest(std::string_view name) {
  engine::SipHasher13 h(kShapeKey);
  write_name(h, name);
  return h.finish();
}

// The digests come out in the table's own iteration order, which may differ between processes, so
// they must pass through write_sorted_digests before they enter a signature.
std::vector<uint64_t> method_digests(const vm::MethodTable& methods) {
  std::vector<uint64_t> out;
  out.reserve(methods.size());
  for (const auto& [name, _] : methods) out.push_back(name_digest(name));
  return out;
}

// With equal sizes, finding each key of one table in the other is enough to show that the key sets
// are the same.
bool same_keys(const vm::MethodTable& a, const vm::MethodTable& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const auto& entry) { return b.count(entry.first) != 0; });
}

}  // namespace shape_stream

uint64_t compute_shape_signature(const StructType& type) {
  engine::SipHasher13 h(shape_stream::kShapeKey);
  shape_stream::write_name(h, type.name);

  // Fields are hashed in order, so swapping two of them changes the signature. Only the presence
  // of a default enters: giving one to a field changes the digest, replacing its value does not.
  h.write_u64(type.fields.size());
  for (const StructField& f : type.fields) {
    shape_stream::write_name(h, f.name);
    h.write_u8(f.has_default ? 1 : 0);
    vm::hash_type_annotation(f.check, h);
  }

  // The two method tables are written as separate lists, so turning an instance method into a
  // static one changes the signature although the names stay the same.
  shape_stream::write_sorted_digests(h, shape_stream::method_digests(type.methods));
  shape_stream::write_sorted_digests(h, shape_stream::method_digests(type.static_methods));
  shape_stream::write_names(h, type.traits);
  shape_stream::write_names(h, type.mro);
  shape_stream::write_names(h, type.bases);

  std::vector<uint64_t> abstract;
  abstract.reserve(type.abstract_members.size());
  for (const AbstractMember& m : type.abstract_members) {
    // Each member gets its own small digest that includes the static flag, so a static and an
    // instance member of one name stay distinct after sorting.
    engine::SipHasher13 member(shape_stream::kShapeKey);
    shape_stream::write_name(member, m.name);
    member.write_u8(m.is_static ? 1 : 0);
    abstract.push_back(member.finish());
  }
  shape_stream::write_sorted_digests(h, std::move(abstract));
  return h.finish();
}

// Compares the same parts that compute_shape_signature hashes, so a part added to one of the two
// belongs in the other as well. Field, trait, mro and base order counts; the order of methods and
// abstract members does not.
bool struct_types_equal(const StructType& a, const StructType& b) {
  if (a.name != b.name || a.fields.size() != b.fields.size()) return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    const StructField& x = a.fields[i];
    const StructField& y = b.fields[i];
    if (x.name != y.name || x.has_default != y.has_default || !vm::type_annotation_eq(x.check, y.check)) return false;
  }
  if (!shape_stream::same_keys(a.methods, b.methods) || !shape_stream::same_keys(a.static_methods, b.static_methods)) return false;
  if (a.traits != b.traits || a.mro != b.mro || a.bases != b.bases) return false;
  if (a.abstract_members.size() != b.abstract_members.size()) return false;
  return std::all_of(a.abstract_members.begin(), a.abstract_members.end(),
                     [&](const AbstractMember& m) { return b.abstract_members.count(m) != 0; });
}

// The views point into the record, so they are valid only while it lives unchanged. A name that is
// both a field and a method appears twice.
std::vector<std::string_view> struct_attribute_names(const StructType& type) {
  std::vector<std::string_view> names;
  names.reserve(type.fields.size() + type.methods.size() + type.static_methods.size());
  for (const StructField& f : type.fields) names.push_back(f.name);
  for (const auto& [name, _] : type.methods) names.push_back(name);
  for (const auto& [name, _] : type.static_methods) names.push_back(name);
  return names;
}

std::string no_attribute_error(const StructType& type, std::string_view name) {
  // A name the type has but that is not reachable this way (an instance method read from the
  // type) is no suggestion for itself.
  std::vector<std::string_view> candidates = struct_attribute_names(type);
  std::erase(candidates, name);
  std::vector<std::string> close =
      tools::suggest_similar(name, candidates, tools::kSuggestionCount, tools::kSuggestionThreshold);
  // The hint is there only when a remaining candidate was close enough; otherwise the plain
  // message is used.
  if (std::optional<std::string> hint = tools::format_suggestion(close))
    return fmt::format(msg::kNoAttributeWithHint, type.name, name, *hint);
  return fmt::format(msg::kNoAttribute, type.name, name);
}

}  // namespace velmor::structs
