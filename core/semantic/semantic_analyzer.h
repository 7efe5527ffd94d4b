// The state of the semantic stage: the SemanticAnalyzer record (the caller's optimisation
// settings plus the tables one run fills), the SemanticDiagnostic of a finding, the
// CallSignature of a function, the NameRoles of the program's names and the UnionInfo of a user
// union. The stages that fill and read these records live in their own files; this one only
// defines them, their two constructors and the name table's operations.
// An analyzer belongs to one caller on one thread and is never shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/ir/ir_opcode.h"
#include "core/semantic/static_type.h"
#include "core/vm/name_hash.h"

namespace velmor::semantic {

// Severity codes of a diagnostic (the linter's Severity numbering).
inline constexpr std::uint8_t kSeverityError = 0;
inline constexpr std::uint8_t kSeverityWarning = 1;
inline constexpr std::uint8_t kSeverityInfo = 2;

struct SemanticDiagnostic {
  std::string code;  // "E300", "I103"
  std::string message;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint8_t severity = kSeverityError;

  friend bool operator==(const SemanticDiagnostic&, const SemanticDiagnostic&) = default;
};

struct CallSignature {
  bool has_vararg = false;
  // The parameters before a starred one: name and declared type (Unknown when unannotated).
  std::vector<std::pair<std::string, StaticType>> params;

  friend bool operator==(const CallSignature&, const CallSignature&) = default;
};

struct UnionInfo {
  std::vector<std::string> type_params;
  // Per variant, one entry per field: the index of the type parameter the field's declared type
  // names exactly, or nothing.
  std::unordered_map<std::string, std::vector<std::optional<std::size_t>>> variant_params;
  // Per variant, its fields in order; a field typed by a type parameter is Unknown.
  std::unordered_map<std::string, std::vector<std::pair<std::string, StaticType>>> variant_fields;
};

// A forced setting of the caller, which goes before the program's pragma and the default.
enum class Override : std::uint8_t { Unset, ForcedOff, ForcedOn };

using NameSet = std::unordered_set<std::string>;

// What the program does with each name it mentions, filled once per run: every name it reads,
// binds or assigns is known; a name bound by a parameter, a handler or a pattern, or assigned,
// is declared; an assigned name is also that. A function only ever called by name also has its
// call signature here. One entry per name: the checks ask about one name at a time, and a
// module of many names would miss the caches once per table.
class NameRoles {
 public:
  enum class Role : std::uint8_t { Known, Declared, Assigned };

  NameRoles() = default;
  // The given names, each assigned.
  NameRoles(std::initializer_list<std::string_view> assigned);

  void reserve(std::size_t n) { entries_.reserve(n); }
  void clear();
  void add(std::string_view name, Role role, std::optional<CallSignature> signature = std::nullopt);

  bool known(std::string_view name) const { return entries_.contains(name); }
  bool declared(std::string_view name) const { return at_least(name, Role::Declared); }
  bool assigned(std::string_view name) const { return at_least(name, Role::Assigned); }
  // The call signature of a function only ever called by name, else nullptr.
  const CallSignature* signature(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() || it->second.signature == 0 ? nullptr : &signatures_[it->second.signature - 1];
  }
  std::size_t signature_count() const { return signatures_.size(); }

 private:
  struct Entry {
    Role role = Role::Known;
    std::uint32_t signature = 0;  // 1 + its index in signatures_, or 0
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return vm::name_hash(name); }
  };
  bool at_least(std::string_view name, Role role) const {
    auto it = entries_.find(name);
    return it != entries_.end() && it->second.role >= role;
  }

  absl::flat_hash_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  std::vector<CallSignature> signatures_;
};
using FieldList = std::vector<std::pair<std::string, StaticType>>;

struct SemanticAnalyzer {
  // Opcodes a program handed to the analysis may contain: 1 to 72. The typed arithmetic opcodes
  // and CheckReturn (73 to 80) are produced by the analysis itself and refused in input.
  std::vector<ir::IROpCode> accepted_opcodes;
  std::vector<SemanticDiagnostic> diagnostics;

  // Check tables (filled by the scope and type walk).
  // Never Unknown or Never. Flat: a module's every function has its entry, and nothing keeps a
  // reference into it across a write or walks it in its order.
  absl::flat_hash_map<std::string, StaticType> type_env;
  std::unordered_map<std::string, FieldList> struct_fields;
  std::unordered_map<std::string, NameSet> enum_variants;
  std::unordered_map<std::string, std::unordered_map<std::string, bool>> union_variants;  // has fields
  std::unordered_map<std::string, UnionInfo> union_defs;

  // Filled by the driver before the walk.
  NameRoles names;

  // The caller's settings; a run never changes them.
  bool optimize_enabled = false;
  bool tco_enabled = true;
  bool cfg_enabled = false;
  Override optimize_override = Override::Unset;
  Override tco_override = Override::Unset;

  // Empties every table and the diagnostics for a new run, keeping their storage.
  void clear_run_tables();
};

SemanticAnalyzer new_semantic_analyzer();
SemanticAnalyzer new_optimizing_semantic_analyzer();

}  // namespace velmor::semantic
