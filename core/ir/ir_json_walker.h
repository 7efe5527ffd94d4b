// The walk both IR JSON writers share: arrays of nodes, dict entries, keyword maps, optional
// children and string lists, written through one JsonLayout. A writer derives from
// IrJsonWalker<Writer> and supplies node(), the shape of one node in its form; everything
// that only iterates children lives here once. Recursion follows the tree: the trees written
// come from producers that bound their depth.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ir/ir.h"
#include "core/ir/json_text.h"

namespace velmor::ir {

enum class KwargsOrder : std::uint8_t { Stored, Sorted };

template <class Writer>
class IrJsonWalker {
 protected:
  IrJsonWalker(std::string& out, JsonStyle style, std::string_view indent) : json_(out, style, indent) {}

  std::string& out() { return json_.out(); }

  void field(bool first, std::string_view name) {
    json_.member(first);
    json_.key(name);
  }

  // An object whose only member is `name`; the caller writes the value and closes it.
  void single_key(std::string_view name) {
    json_.open('{');
    field(true, name);
  }

  // Writes `count` members through `write(i)`, or "[]" when there are none.
  template <class Write>
  void array(std::size_t count, Write&& write) {
    if (count == 0) {
      out() += "[]";
      return;
    }
    json_.open('[');
    for (std::size_t i = 0; i < count; ++i) {
      json_.member(i == 0);
      write(i);
    }
    json_.close(']');
  }

  void node_array(const NodeList& items) {
    array(items.size(), [&](std::size_t i) { self().node(items[i]); });
  }

  void string_array(const std::vector<std::string>& items) {
    array(items.size(), [&](std::size_t i) { append_json_string(out(), items[i]); });
  }

  void bool_value(bool value) { out() += value ? "true" : "false"; }

  // Entries as two-element arrays [key, value].
  void dict_entries(const DictEntries& entries) {
    array(entries.size(), [&](std::size_t i) {
      json_.open('[');
      json_.member(true);
      self().node(entries[i].key);
      json_.member(false);
      self().node(entries[i].value);
      json_.close(']');
    });
  }

  void optional_node(const std::optional<IR>& n) {
    if (n) {
      self().node(*n);
    } else {
      out() += "null";
    }
  }

  // A keyword map as an object, in stored order or sorted by name (byte order).
  void kwargs(const KwargsMap& map, KwargsOrder order) {
    if (map.empty()) {
      out() += "{}";
      return;
    }
    std::vector<const std::pair<std::string, IR>*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    if (order == KwargsOrder::Sorted) {
      // std::string compares through char_traits<char>, i.e. as unsigned bytes.
      std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    json_.open('{');
    for (std::size_t i = 0; i < entries.size(); ++i) {
      field(i == 0, entries[i]->first);
      self().node(entries[i]->second);
    }
    json_.close('}');
  }

  JsonLayout json_;

 private:
  Writer& self() { return static_cast<Writer&>(*this); }
};

}  // namespace velmor::ir
