// The struct types a process worker can be given: a snapshot of the shippable types of a
// struct registry, with their field defaults frozen and their methods as encoded IR bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/vm/type_annotation.h"
#include "engine/frozen_value.h"

namespace velmor::structs {
class StructRegistry;
}

namespace velmor::freeze {

struct WorkerStructField {
  std::string name;
  bool has_default = false;
  engine::FrozenValue default_value;  // None for a field without a default
  vm::TypeAnnotation annotation;      // Unknown when the field is unannotated
};

struct WorkerStructMethod {
  std::string name;
  std::vector<uint8_t> body;  // the encoded IR of the function body
  std::vector<std::string> params;
  bool is_static = false;
};

struct WorkerStructDef {
  std::string name;
  std::vector<WorkerStructField> fields;
  std::vector<WorkerStructMethod> methods;  // instance methods, then static ones
  bool is_current = false;  // the registry's name table maps the name to this very type
};

// Every root type (no bases, traits or abstract members) whose defaults freeze without
// structs and whose methods are compiled functions with nothing captured and an IR body, in
// type-id order; the others are left out silently. Needs the interpreter lock.
std::vector<WorkerStructDef> collect_worker_struct_defs(const structs::StructRegistry& registry);

}  // namespace velmor::freeze
