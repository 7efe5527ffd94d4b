/*
 * Gives compiled traces a key, wraps their object code in a checked entry, and turns such an
 * object into runnable memory. The key hashes the encoded trace with name, version and target,
 * leaving out values that may change between runs. An entry carries that key and a checksum, and
 * unwrapping it returns a view of the object only if both match. Mapping then acts as a small ELF
 * loader: it lays out the sections, copies them, applies relocations, finds the function and only
 * at the end makes the memory executable. The mapping is owned by the returned object, so the
 * entry address is valid only while that owner lives.
 */
#include "core/jit/code_entry.h"

#include <elf.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <optional>

#include "core/jit/trace_analysis.h"

namespace velmor::jit {
namespace {

constexpr char kMagic[4] = {'V', 'J', 'I', 'T'};

void put_le(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

using Fail = tl::unexpected<std::string>;

// A bounds-checked view of the object's bytes.
template <class T>
std::optional<T> read_at(std::span<const uint8_t> bytes, uint64_t offset) {
  // The offset is tested first so that the subtraction cannot wrap. The memcpy lets the structure
  // sit at an unaligned offset.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T out;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return out;
}
bool within(std::span<const uint8_t> bytes, uint64_t offset, uint64_t size) {
  // Written without offset + size, which could wrap: offset 2^64-8 with size 16 would add up to 8
  // and pass.
  return offset <= bytes.size() && size <= bytes.size() - offset;
}
// The view returned points into the object's bytes and is valid only as long as they are.
std::optional<std::string_view> name_at(std::span<const uint8_t> bytes, const Elf64_Shdr& strtab, uint64_t index) {
  if (index >= strtab.sh_size || !within(bytes, strtab.sh_offset, strtab.sh_size)) return std::nullopt;
  const char* start = reinterpret_cast<const char*>(bytes.data() + strtab.sh_offset + index);
  const std::size_t room = strtab.sh_size - index;
  const std::size_t length = strnlen(start, room);
  if (length == room) return std::nullopt;  // not terminated inside the table
  return std::string_view(start, length);
}

}  // namespace

// Cuts a trailing counter but keeps the "_v": "loop_v12" becomes "loop_v". Names such as "loop_v"
// or "loop_v1x", without digits alone after the last "_v", come back whole.
std::string_view stable_code_name(std::string_view name) {
  const std::size_t v = name.rfind("_v");
  if (v == std::string_view::npos || v + 2 == name.size()) return name;
  for (std::size_t i = v + 2; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return name;
  return name.substr(0, v + 2);
}

// With lowering version 3, wide integers and a small-trace limit of 40, "14.0.6" gives
// "14.0.6_l3w_s40". A change in any of these gives other text and so other keys.
std::string llvm_generator_version(std::string_view llvm_version, bool wide_ints) {
  return fmt::format("{}_l{}{}_s{}", llvm_version, kLoweringVersion, wide_ints ? "w" : "", kSmallTraceOps);
}

CodeKey code_key(const Trace& trace, std::string_view name, bool function_trace, std::string_view version,
                 std::string_view target) {
  std::vector<uint8_t> bytes;
  if (trace.name_guards.empty() && trace.callable_slots.empty()) {
    encode_trace(trace, bytes);
  } else {
    // Works on a copy, as the trace is const. With the second members zeroed, traces that differ
    // only there share a key, so the machine code must not depend on those values.
    Trace keyed = trace;
    for (auto& guard : keyed.name_guards) guard.second = 0;
    for (auto& slot : keyed.callable_slots) slot.second = 0;
    encode_trace(keyed, bytes);
  }
  // The counter is left out of the key, so an object may hold its function under another counter;
  // map_code_object allows for that when it looks for the entry.
  const std::string_view stable = stable_code_name(name);
  bytes.insert(bytes.end(), stable.begin(), stable.end());
  bytes.push_back(function_trace ? 1 : 0);
  bytes.insert(bytes.end(), version.begin(), version.end());
  // The zero byte marks where the version ends. Without it version "ab" with target "c" would hash
  // like "a" with "bc".
  bytes.push_back(0);
  bytes.insert(bytes.end(), target.begin(), target.end());
  const uint64_t h1 = fnv1a64(bytes.data(), bytes.size());
  // The second half hashes the same bytes with a third argument that depends on h1, which widens
  // the key to 128 bits.
  const uint64_t h2 = fnv1a64(bytes.data(), bytes.size(), 0x84222325cbf29ce4ULL ^ h1);
  CodeKey key{};
  for (int i = 0; i < 8; ++i) {
    // Low byte first, whatever the host's byte order: h1 fills bytes 0 to 7 and h2 bytes 8 to 15.
    key[i] = static_cast<uint8_t>(h1 >> (8 * i));
    key[8 + i] = static_cast<uint8_t>(h2 >> (8 * i));
  }
  return key;
}

std::string code_key_text(const CodeKey& key) {
  std::string id;
  for (uint8_t b : key) id += fmt::format("{:02x}", b);
  return id;
}

// Layout: magic at 0, lowering version at 4, object size at 8, checksum at 16, key at 24, object
// at 40. code_entry_object reads these same offsets, and kCodeEntryHeaderSize has to equal their
// total.
std::vector<uint8_t> make_code_entry(std::span<const uint8_t> object, const CodeKey& key) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  put_le(out, kLoweringVersion, 4);
  put_le(out, object.size(), 8);
  put_le(out, fnv1a64(object.data(), object.size()), 8);
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), object.begin(), object.end());
  return out;
}

// Returns a view into b, not a copy, so b must outlive it. Empty means refused; an entry around an
// empty object looks the same to the caller.
std::span<const uint8_t> code_entry_object(std::span<const uint8_t> b, const CodeKey& key) {
  if (b.size() < kCodeEntryHeaderSize || std::memcmp(b.data(), kMagic, 4) != 0) return {};
  if (get_le(b.data() + 4, 4) != kLoweringVersion) return {};
  const uint64_t length = get_le(b.data() + 8, 8);
  // The size test above keeps this subtraction from wrapping. After it, length is known to lie
  // within b, which the checksum below relies on.
  if (length != b.size() - kCodeEntryHeaderSize) return {};
  if (std::memcmp(b.data() + 24, key.data(), 16) != 0) return {};
  if (get_le(b.data() + 16, 8) != fnv1a64(b.data() + kCodeEntryHeaderSize, length)) return {};
  return b.subspan(kCodeEntryHeaderSize);
}

MappedCode& MappedCode::operator=(MappedCode&& o) noexcept {
  if (this != &o) {
    // The old mapping is released before the new one is taken, and the source is left null so that
    // its destructor unmaps nothing. The self test above keeps an object from unmapping its own
    // code.
    if (base_) munmap(base_, size_);
    base_ = std::exchange(o.base_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}
MappedCode::~MappedCode() {
  if (base_) munmap(base_, size_);
}

tl::expected<MappedFunction, std::string> map_code_object(std::span<const uint8_t> obj, std::string_view name,
                                                          const SymbolResolver& resolve) {
#if !(defined(__x86_64__) && defined(__linux__))
  (void)obj;
  (void)name;
  (void)resolve;
  return Fail(std::string("not an x86-64 Linux build"));
#else
  auto eh = read_at<Elf64_Ehdr>(obj, 0);
  if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      eh->e_ident[EI_DATA] != ELFDATA2LSB || eh->e_type != ET_REL || eh->e_machine != EM_X86_64 ||
      eh->e_shentsize != sizeof(Elf64_Shdr) || eh->e_shnum == 0 || eh->e_shnum > 64 ||
      !within(obj, eh->e_shoff, uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr)))
    return Fail(std::string("not a relocatable x86-64 object"));
  // Copied out because the table may be unaligned in the byte span. The limit of 64 sections above
  // bounds this allocation.
  std::vector<Elf64_Shdr> sections(eh->e_shnum);
  std::memcpy(sections.data(), obj.data() + eh->e_shoff, sections.size() * sizeof(Elf64_Shdr));
  if (eh->e_shstrndx >= sections.size()) return Fail(std::string("no section names"));
  const Elf64_Shdr& names = sections[eh->e_shstrndx];

  // Layout: every allocated section but unwind tables, in one mapping.
  constexpr uint64_t kNotMapped = std::numeric_limits<uint64_t>::max();
  // Offset of each section in the mapping. kNotMapped marks the ones left out, which later steps
  // use to skip their relocations and to refuse symbols defined in them.
  std::vector<uint64_t> place(sections.size(), kNotMapped);
  uint64_t size = 0;
  const Elf64_Shdr* symtab = nullptr;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Elf64_Shdr& s = sections[i];
    if (s.sh_type == SHT_SYMTAB) {
      if (symtab) return Fail(std::string("two symbol tables"));
      symtab = &s;
    }
    if (!(s.sh_flags & SHF_ALLOC) || s.sh_size == 0) continue;
    auto section_name = name_at(obj, names, s.sh_name);
    if (!section_name) return Fail(std::string("bad section name"));
    // Tested before the type, so the unwind table is skipped whatever section type it carries.
    if (*section_name == ".eh_frame") continue;
    // The mapping ends up read and execute only, so a store to such a section would fault.
    if (s.sh_flags & SHF_WRITE) return Fail(fmt::format("writable section {}", *section_name));
    // Only sections with bytes in the file are accepted, as the copy below reads sh_size bytes for
    // each.
    if (s.sh_type != SHT_PROGBITS) return Fail(fmt::format("section {} of type {}", *section_name, s.sh_type));
    if (!within(obj, s.sh_offset, s.sh_size) || s.sh_size > (uint64_t{1} << 24)) return Fail(std::string("bad section"));
    const uint64_t align = s.sh_addralign ? s.sh_addralign : 1;
    // Alignment within the mapping holds in memory only because mmap returns a page-aligned base;
    // hence the limit of 4096, the x86-64 page size.
    if ((align & (align - 1)) != 0 || align > 4096) return Fail(std::string("bad alignment"));
    // Rounds up to the alignment: at size 10 with align 16 the section is placed at 16. At most 64
    // sections of up to 16 MiB each keep the sum far from overflow.
    size = (size + align - 1) & ~(align - 1);
    place[i] = size;
    size += s.sh_size;
  }
  if (!symtab || symtab->sh_entsize != sizeof(Elf64_Sym) || symtab->sh_link >= sections.size() ||
      !within(obj, symtab->sh_offset, symtab->sh_size))
    return Fail(std::string("no symbol table"));
  const Elf64_Shdr& strtab = sections[symtab->sh_link];
  const uint64_t nsyms = symtab->sh_size / sizeof(Elf64_Sym);
  if (size == 0) return Fail(std::string("no code"));

  const long page = sysconf(_SC_PAGESIZE);
  // Whole pages: 5000 bytes with 4096-byte pages become 8192.
  const std::size_t mapped = (size + page - 1) & ~static_cast<uint64_t>(page - 1);
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return Fail(std::string("no memory for code"));
  // From here on the owner unmaps the memory on each failing return.
  MappedCode owner(base, mapped);
  auto* memory = static_cast<uint8_t*>(base);
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (place[i] != kNotMapped) std::memcpy(memory + place[i], obj.data() + sections[i].sh_offset, sections[i].sh_size);

  auto symbol = [&](uint64_t index) -> std::optional<Elf64_Sym> {
    if (index >= nsyms) return std::nullopt;
    return read_at<Elf64_Sym>(obj, symtab->sh_offset + index * sizeof(Elf64_Sym));
  };
  // Final address of a symbol: undefined ones go to the resolver by name, absolute ones are taken
  // as they are, and the rest are offsets into a mapped section. Other reserved section indexes
  // are beyond the table and give nothing.
  auto address_of = [&](const Elf64_Sym& sym) -> std::optional<uint64_t> {
    if (sym.st_shndx == SHN_UNDEF) {
      auto n = name_at(obj, strtab, sym.st_name);
      if (!n) return std::nullopt;
      void* p = resolve(*n);
      if (!p) return std::nullopt;
      return reinterpret_cast<uint64_t>(p);
    }
    if (sym.st_shndx == SHN_ABS) return sym.st_value;
    // A value equal to the section size is accepted, as a label may mark the end of a section.
    if (sym.st_shndx >= sections.size() || place[sym.st_shndx] == kNotMapped ||
        sym.st_value > sections[sym.st_shndx].sh_size)
      return std::nullopt;
    return reinterpret_cast<uint64_t>(memory + place[sym.st_shndx] + sym.st_value);
  };

  for (const Elf64_Shdr& r : sections) {
    if (r.sh_type == SHT_REL) return Fail(std::string("REL relocations"));
    if (r.sh_type != SHT_RELA) continue;
    if (r.sh_info >= sections.size()) return Fail(std::string("bad relocation section"));
    if (place[r.sh_info] == kNotMapped) continue;  // an unwind table's
    if (r.sh_entsize != sizeof(Elf64_Rela) || !within(obj, r.sh_offset, r.sh_size))
      return Fail(std::string("bad relocation section"));
    const Elf64_Shdr& target = sections[r.sh_info];
    for (uint64_t k = 0; k < r.sh_size / sizeof(Elf64_Rela); ++k) {
      auto rel = read_at<Elf64_Rela>(obj, r.sh_offset + k * sizeof(Elf64_Rela));
      auto sym = rel ? symbol(ELF64_R_SYM(rel->r_info)) : std::nullopt;
      auto s = sym ? address_of(*sym) : std::nullopt;
      if (!s) return Fail(std::string("unresolved symbol"));
      const uint32_t type = ELF64_R_TYPE(rel->r_info);
      // Types not handled below pass through this check with width 4 and are refused afterwards,
      // before anything is written.
      const uint64_t width = type == R_X86_64_64 ? 8 : 4;
      if (rel->r_offset > target.sh_size || target.sh_size - rel->r_offset < width)
        return Fail(std::string("relocation out of its section"));
      uint8_t* at = memory + place[r.sh_info] + rel->r_offset;
      // The addend is often negative; unsigned addition wraps to the right address.
      const uint64_t value = *s + static_cast<uint64_t>(rel->r_addend);
      if (type == R_X86_64_64) {
        std::memcpy(at, &value, 8);
      } else if (type == R_X86_64_PC32 || type == R_X86_64_PLT32) {
        const int64_t delta = static_cast<int64_t>(value - reinterpret_cast<uint64_t>(at));
        // A resolved helper more than about 2 GiB from the mapping cannot be reached by a 32-bit
        // field, so the whole object is refused.
        if (delta < std::numeric_limits<int32_t>::min() || delta > std::numeric_limits<int32_t>::max())
          return Fail(std::string("relocation out of range"));
        const int32_t d32 = static_cast<int32_t>(delta);
        std::memcpy(at, &d32, 4);
      } else {
        return Fail(fmt::format("relocation type {}", type));
      }
    }
  }

  // The function of that name; else the one whose name differs from it only in its counter
  // (the object was made by a process that had compiled another number of traces before).
  std::optional<uint64_t> entry, renamed;
  // Starts at 1 because symbol 0 is the reserved null entry. An exact match ends the search, while
  // the first near match is only remembered, since an exact one may still follow.
  for (uint64_t k = 1; k < nsyms && !entry; ++k) {
    auto sym = symbol(k);
    if (!sym || ELF64_ST_TYPE(sym->st_info) != STT_FUNC || sym->st_shndx == SHN_UNDEF) continue;
    auto n = name_at(obj, strtab, sym->st_name);
    if (n && *n == name) entry = address_of(*sym);
    else if (n && !renamed && stable_code_name(*n) == stable_code_name(name)) renamed = address_of(*sym);
  }
  if (!entry) entry = renamed;
  if (!entry) return Fail(fmt::format("no function {}", name));
  // Has to come after the copying and the relocations, because the memory can no longer be written
  // afterwards.
  if (mprotect(base, mapped, PROT_READ | PROT_EXEC) != 0) return Fail(std::string("code not made executable"));
  MappedFunction out;
  // Moving the owner hands over the same mapping, so the addresses patched in and the entry stay
  // valid.
  out.code = std::move(owner);
  out.entry = reinterpret_cast<CompiledFn>(*entry);
  return out;
#endif
}

}  // namespace velmor::jit
