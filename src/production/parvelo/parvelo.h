// The generic interfaces of the locality data files: a file loads into a list
// of key-value pairs, an indexer turns the list into a queryable structure.
#pragma once

#include <memory>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace parvelo {

template <typename K, typename V>
struct Pair {
  K Key;
  V Value;
};

// The raw content of a data file.
template <typename K, typename V>
using Indexable = std::vector<Pair<K, V>>;

template <typename K, typename V>
class Queryable {
 public:
  virtual ~Queryable() = default;
  virtual core::Result<std::vector<Pair<K, V>>> Query(const core::Context& ctx, const K& key) const = 0;
};

template <typename K, typename V>
class Loader {
 public:
  virtual ~Loader() = default;
  virtual core::Error Close() = 0;
  virtual core::Result<Indexable<K, V>> Load(const core::Context& ctx) = 0;
};

template <typename K, typename V>
class Indexer {
 public:
  virtual ~Indexer() = default;
  // A null result counts as no queryable.
  virtual core::Result<std::shared_ptr<const Queryable<K, V>>> Index(const core::Context& ctx,
                                                                    const Indexable<K, V>& content) = 0;
};

}  // namespace parvelo
