#include "runtime/context/scope.h"

#include "engine/collections/map_keys.h"

namespace velmor::embedding {

NameSet make_name_set() { return NameSet(0, engine::NameHasher{engine::next_map_keys()}); }

Scope::SymbolMap Scope::make_symbol_map() { return SymbolMap(0, engine::NameHasher{engine::next_map_keys()}); }

Scope::Frame::Frame(uint64_t token)
    : names(make_name_set()), modified(make_name_set()), params(make_name_set()), token(token) {}

Scope::Scope() : symbols_(make_symbol_map()) {
  frames_.emplace_back(1);
  global_reads_.push_back(make_name_set());
}

void Scope::push_frame() {
  frames_.emplace_back(++next_frame_token_);
  std::lock_guard<std::mutex> lock(reads_mutex_);
  global_reads_.push_back(make_name_set());
}

void Scope::push_function_frame() {
  push_frame();
  frames_.back().isolated = true;
}

void Scope::pop_frame() {
  if (frames_.size() <= 1) return;
  // The frame leaves every stack before any value is released, so the stacks stay aligned
  // whatever a finaliser observes.
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  {
    std::lock_guard<std::mutex> lock(reads_mutex_);
    global_reads_.pop_back();
  }
  for (const std::string& name : frame.names) unbind(name);
  // Replayed in recorded order: the last entry recorded for a name decides its binding.
  for (ShadowEntry& entry : frame.shadow) {
    if (entry.saved) {
      bind(entry.name, entry.name_object.get(), std::move(entry.saved));
    } else {
      unbind(entry.name);
    }
  }
}

PyObject* Scope::find(std::string_view name) const {
  auto it = symbols_.find(name);
  return it == symbols_.end() ? nullptr : it->second.value.get();
}

PyObject* Scope::lookup(std::string_view name) {
  PyObject* value = find(name);
  if (value) mark_global_read(name);
  return value;
}

void Scope::mark_global_read(std::string_view name) {
  std::optional<size_t> owner = owner_frame(name);
  if (!owner || *owner != 0) return;
  Located where = locate_binding_frame(name);
  // Kept on the innermost function frame: block frames inside the function come and go, the
  // function frame is the scope of the write-through rule.
  if (!where.boundary) return;
  std::lock_guard<std::mutex> lock(reads_mutex_);
  global_reads_[where.frame].insert(std::string(name));
}

void Scope::set(NameArg name, PyObject* value) {
  Frame& frame = frames_.back();
  if (!frame.names.contains(name.text)) {
    record_shadow(frame, name.text, name.object, find(name.text));
    frame.names.insert(std::string(name.text));
  }
  bind(name.text, name.object, vm::PyRef::borrow(value));
}

void Scope::set_param(NameArg name, PyObject* value) {
  if (frames_.size() != 1) frames_.back().params.insert(std::string(name.text));
  set(name, value);
}

void Scope::assign(NameArg name, PyObject* value) {
  if (frames_.size() != 1) frames_.back().modified.insert(std::string(name.text));
  auto it = symbols_.find(name.text);
  if (it == symbols_.end()) {
    set(name, value);
    return;
  }
  Located where = locate_binding_frame(name.text);
  if (where.boundary && !(has_global_read(where.frame, name.text) && owner_frame(name.text) == 0)) {
    // Bound only outside the function: the function gets a local of its own, and the outer
    // value comes back when the function frame pops.
    Frame& function_frame = frames_[where.frame];
    record_shadow(function_frame, name.text, name.object, it->second.value.get());
    function_frame.names.insert(std::string(name.text));
  }
  vm::PyRef old = std::exchange(it.value().value, vm::PyRef::borrow(value));
}

bool Scope::set_existing(std::string_view name, PyObject* value) {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) return false;
  vm::PyRef old = std::exchange(it.value().value, vm::PyRef::borrow(value));
  return true;
}

bool Scope::remove(std::string_view name) {
  Frame& frame = frames_.back();
  if (frame.names.erase(name) != 0) frame.shadow_may_repeat = true;
  auto it = symbols_.find(name);
  if (it == symbols_.end()) return false;
  vm::PyRef old = std::move(it.value().value);
  vm::PyRef old_name = std::move(it.value().name);
  symbols_.unordered_erase(it);
  return true;
}

std::optional<size_t> Scope::owner_frame(std::string_view name) const {
  for (size_t i = frames_.size(); i-- > 0;) {
    if (frames_[i].names.contains(name)) return i;
  }
  return std::nullopt;
}

bool Scope::has_global_read(size_t frame, std::string_view name) const {
  std::lock_guard<std::mutex> lock(reads_mutex_);
  return frame < global_reads_.size() && global_reads_[frame].contains(name);
}

Scope::Located Scope::locate_binding_frame(std::string_view name) const {
  for (size_t i = frames_.size(); i-- > 0;) {
    if (frames_[i].names.contains(name)) return {i, false};
    if (frames_[i].isolated) return {i, true};
  }
  return {0, false};
}

void Scope::bind(std::string_view name, PyObject* name_object, vm::PyRef value) {
  auto it = symbols_.find(name);
  if (it != symbols_.end()) {
    vm::PyRef old = std::exchange(it.value().value, std::move(value));
    return;
  }
  symbols_.insert({std::string(name), Binding{vm::PyRef::borrow(name_object), std::move(value)}});
}

void Scope::unbind(std::string_view name) {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) return;
  // Moved out before the erase: the release may run a finaliser, which must find the map whole.
  Binding gone = std::move(it.value());
  symbols_.unordered_erase(it);
}

void Scope::record_shadow(Frame& frame, std::string_view name, PyObject* name_object, PyObject* previous) {
  // A frame records what it hid once per name. A name removed and introduced again in the same
  // frame keeps its first entry, so the pop still brings back the outer binding.
  if (frame.shadow_may_repeat) {
    for (const ShadowEntry& entry : frame.shadow) {
      if (entry.name == name) return;
    }
  }
  frame.shadow.push_back(ShadowEntry{std::string(name), vm::PyRef::borrow(name_object), vm::PyRef::borrow(previous)});
}

void Scope::clear_objects() {
  SymbolMap gone = std::exchange(symbols_, make_symbol_map());
  std::vector<ShadowEntry> shadows;
  for (Frame& frame : frames_) {
    for (ShadowEntry& entry : frame.shadow) shadows.push_back(std::move(entry));
    frame.shadow.clear();
  }
}

void Scope::restore(RestoredState state) {
  const size_t depth = state.frames.size();
  std::vector<Frame> frames;
  frames.reserve(depth);
  for (size_t i = 0; i < depth; ++i) {
    RestoredFrame& saved = state.frames[i];
    const bool kept = i < frames_.size();
    Frame frame(kept ? frames_[i].token : ++next_frame_token_);
    frame.isolated = kept && frames_[i].isolated;
    frame.names = std::move(saved.names);
    frame.shadow = std::move(saved.shadow);
    frame.modified = std::move(saved.modified);
    frame.params = std::move(saved.params);
    frame.shadow_may_repeat = true;
    frames.push_back(std::move(frame));
  }
  SymbolMap old_symbols = std::exchange(symbols_, std::move(state.symbols));
  std::vector<Frame> old_frames = std::exchange(frames_, std::move(frames));
  {
    std::lock_guard<std::mutex> lock(reads_mutex_);
    while (global_reads_.size() < depth) global_reads_.push_back(make_name_set());
    while (global_reads_.size() > depth) global_reads_.pop_back();
  }
  // The old objects are released here, with every stack already at the new depth.
}

}  // namespace velmor::embedding
