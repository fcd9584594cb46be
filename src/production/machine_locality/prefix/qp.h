// A byte-keyed prefix trie that branches on half-bytes: each node has a
// 16-bit bitmap of high nibbles, each twig one of low nibbles, so a child's
// position in its list is a population count and absent children cost
// nothing. A lone entry keeps the unmatched tail of its key in its node
// (`suffix`) instead of a chain of single-child nodes.
//
// Set must not run concurrently with any other use of the trie; LongestPrefix
// only reads and allocates nothing.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qp {

template <typename V>
class Trie {
 public:
  // Stores `value` under `key`; answers the value stored under exactly that
  // key before, if any.
  std::optional<V> Set(std::string_view key, V value) {
    Trie* n = this;
    size_t i = 0;
    for (;;) {
      if (n->children_.empty()) {
        const std::string_view rest = key.substr(i);
        if (n->suffix_ == rest) return n->Replace(std::move(value));
        if (n->suffix_.empty() && !n->isSet_) {
          n->suffix_ = std::string(rest);
          return n->Replace(std::move(value));
        }
        if (!n->suffix_.empty()) {
          // Move the lone entry one level down, then continue below.
          Trie& down = n->getOrMake(static_cast<unsigned char>(n->suffix_[0]));
          down.suffix_ = n->suffix_.substr(1);
          down.value_ = std::move(n->value_);
          down.isSet_ = true;
          n->suffix_.clear();
          n->value_.reset();
          n->isSet_ = false;
        }
      }
      if (i == key.size()) return n->Replace(std::move(value));
      n = &n->getOrMake(static_cast<unsigned char>(key[i]));
      ++i;
    }
  }

  // The longest stored key that is a prefix of `key` (as the leading part of
  // `key`) and its value; the empty text and null when none matches.
  std::pair<std::string_view, const V*> LongestPrefix(std::string_view key) const {
    std::pair<std::string_view, const V*> match{std::string_view(), nullptr};
    const Trie* n = this;
    size_t i = 0;
    for (;;) {
      if (n->isSet_ && key.substr(i).starts_with(n->suffix_)) {
        match = {key.substr(0, i + n->suffix_.size()), &*n->value_};
      }
      if (i == key.size()) break;
      n = n->find(static_cast<unsigned char>(key[i]));
      if (n == nullptr) break;
      ++i;
    }
    return match;
  }

 private:
  struct Twig {
    uint16_t setmap = 0;
    std::vector<Trie> children;
  };

  static int Position(uint16_t setmap, unsigned nibble) {
    return std::popcount(static_cast<uint16_t>(setmap & ((1u << nibble) - 1)));
  }

  std::optional<V> Replace(V value) {
    std::optional<V> old;
    if (isSet_) old = std::move(value_);
    value_ = std::move(value);
    isSet_ = true;
    return old;
  }

  Trie& getOrMake(unsigned char c) {
    const unsigned hi = c >> 4, lo = c & 15;
    const int tp = Position(setmap_, hi);
    if (!(setmap_ & (1u << hi))) {
      setmap_ = static_cast<uint16_t>(setmap_ | (1u << hi));
      children_.insert(children_.begin() + tp, Twig());
    }
    Twig& twig = children_[tp];
    const int np = Position(twig.setmap, lo);
    if (!(twig.setmap & (1u << lo))) {
      twig.setmap = static_cast<uint16_t>(twig.setmap | (1u << lo));
      twig.children.insert(twig.children.begin() + np, Trie());
    }
    return twig.children[np];
  }

  const Trie* find(unsigned char c) const {
    const unsigned hi = c >> 4, lo = c & 15;
    if (!(setmap_ & (1u << hi))) return nullptr;
    const Twig& twig = children_[Position(setmap_, hi)];
    if (!(twig.setmap & (1u << lo))) return nullptr;
    return &twig.children[Position(twig.setmap, lo)];
  }

  uint16_t setmap_ = 0;
  bool isSet_ = false;
  std::vector<Twig> children_;
  std::string suffix_;
  std::optional<V> value_;
};

}  // namespace qp
