// The program's names: one copy of each name's characters, kept in large
// blocks that never move, and an open-addressed table from a name to its
// symbol. A look-up hashes the name once, compares the stored hashes and
// reads the characters only of an entry whose hash matches; no node is
// allocated per name and no string is made for a look-up.
//
// Names are stored as given: the program folds a name to its upper case
// before it asks, so the table itself is exact.
#pragma once
#include <sys/auxv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "host/program.h"

namespace minihost::program {

// A 64-bit hash of a name's bytes, eight at a time, from `seed`.
inline uint64_t nameHashSeeded(std::string_view s, uint64_t seed) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = (0x9E3779B97F4A7C15ull ^ seed) * 0xD6E8FEB86659FD93ull ^ (uint64_t)n;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

// The seed of this process, from the random bytes the kernel hands every
// new program: names a program text chooses cannot be picked to share
// their slots, since nobody knows the seed before the run.
inline uint64_t nameHashSeed() {
  static const uint64_t seed = [] {
    uint64_t v = 0;
    if (const void* r = (const void*)::getauxval(AT_RANDOM)) std::memcpy(&v, r, sizeof v);
    return v ^ (uint64_t)(uintptr_t)&v;
  }();
  return seed;
}

// The hash of the name table: seeded per process.
inline uint64_t nameHash(std::string_view s) { return nameHashSeeded(s, nameHashSeed()); }

// The characters of every name, each followed by a NUL (a symbol's name is
// also read as a C string). Blocks are never moved or freed before the
// store, so the pointers handed out stay valid.
class NameStore {
 public:
  const char* add(std::string_view s) {
    const size_t need = s.size() + 1;
    if (need > left_) {
      if (need > kBlock / 4) {   // a long name gets a block of its own
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(need));
        bytes_ += need;
        return copy(blocks_.back().get(), s);
      }
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      bytes_ += kBlock;
      at_ = blocks_.back().get();
      left_ = kBlock;
    }
    char* p = at_;
    at_ += need;
    left_ -= need;
    return copy(p, s);
  }
  size_t bytes() const { return bytes_; }

 private:
  static constexpr size_t kBlock = size_t{1} << 16;
  static const char* copy(char* p, std::string_view s) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
  }
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  size_t left_ = 0;
  size_t bytes_ = 0;
};

// Name -> symbol, linear probing in a power-of-two table at most 3/4 full.
// A key is the symbol's own name (its characters stay put) with the length
// given when it was entered, so a name longer than the record's length
// field still compares whole.
class NameTable {
 public:
  using HashFn = uint64_t (*)(std::string_view);
  explicit NameTable(HashFn fn = &nameHash) : hash_(fn) {}

  SymbolRecord* find(std::string_view name) const {
    if (count_ == 0) return nullptr;
    const uint32_t h = (uint32_t)hash_(name);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& e = slots_[i];
      if (!e.sym) return nullptr;
      if (e.hash == h && e.len == name.size() && std::memcmp(e.key, name.data(), name.size()) == 0) return e.sym;
    }
  }

  // Enters s under its name's first len characters; a name already present
  // keeps its symbol and false is returned.
  bool insert(SymbolRecord* s, size_t len) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    const std::string_view name(s->name, len);
    const uint32_t h = (uint32_t)hash_(name);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      const Slot& e = slots_[i];
      if (!e.sym) break;
      if (e.hash == h && e.len == len && std::memcmp(e.key, name.data(), len) == 0) return false;
    }
    slots_[i] = Slot{s, s->name, h, (uint32_t)len};
    ++count_;
    return true;
  }

  // Removes the name if it is s's; another symbol entered under the name
  // stays. The entries after it in its run move back so no probe breaks.
  bool erase(std::string_view name, const SymbolRecord* s) {
    if (count_ == 0) return false;
    const uint32_t h = (uint32_t)hash_(name);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      const Slot& e = slots_[i];
      if (!e.sym) return false;
      if (e.hash == h && e.len == name.size() && std::memcmp(e.key, name.data(), name.size()) == 0) break;
    }
    if (slots_[i].sym != s) return false;
    size_t hole = i;
    for (size_t j = (i + 1) & mask_; slots_[j].sym; j = (j + 1) & mask_) {
      const size_t home = slots_[j].hash & mask_;
      // The entry at j may fill the hole unless its home lies in (hole, j].
      const bool homeAfterHole = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (!homeAfterHole) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --count_;
    return true;
  }

  size_t size() const { return count_; }
  size_t bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  // The key's characters are reached from the slot itself: a look-up does
  // not read the symbol record to compare.
  struct Slot {
    SymbolRecord* sym = nullptr;
    const char* key = nullptr;
    uint32_t hash = 0;
    uint32_t len = 0;
  };
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& e : old) {
      if (!e.sym) continue;
      size_t i = e.hash & mask_;
      while (slots_[i].sym) i = (i + 1) & mask_;
      slots_[i] = e;
    }
  }
  HashFn hash_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace minihost::program
