// The round permutation (stripe, rotation, two seed-shuffles), the subsets of
// a round, rebalancing and the choice of this frontend's subset.
#include "util/subsetting/deterministic.h"

#include <algorithm>
#include <unordered_set>

#include "util/hash/daridivoz.h"

namespace deterministic {
namespace {

// Computes which backends a frontend uses from nothing but the parameters and FrontendID, so
// processes with equal inputs agree without talking to each other. Subset builds the permutation
// of the round, cuts its head into n blocks of the subset size, drops the down backends and evens
// the blocks out if needed. The frontend takes the block at its index modulo n, and borrows from
// the following blocks when that is too small. The order of the random draws is part of the
// result: changing it changes the subsets.
constexpr double kDefaultMinFraction = 0.1;

// Fills T slots with T-1 .. 0, each placed perRound slots after the last.
std::vector<int64_t> stripe(int64_t total, int64_t perRound) {
  std::vector<int64_t> slots(total, -1);
  int64_t curr = 0;
  // With total 6 and perRound 4, 5 goes to slot 0, 4 to slot 4 and 3 to slot 2. The next step
  // lands on slot 0 again and moves on to slot 1, giving 5 2 3 0 4 1 in the end.
  for (int64_t v = total - 1; v >= 0; --v) {
    while (slots[curr] != -1) curr = (curr + 1) % total;
    slots[curr] = v;
    curr = (curr + perRound) % total;
  }
  return slots;
}

void shuffle(std::vector<int64_t>::iterator begin, std::vector<int64_t>::iterator end, int64_t seed) {
  // Only the low 32 bits of the seed count.
  daridivoz::Rand r = daridivoz::New(static_cast<int32_t>(static_cast<uint32_t>(seed)));
  const int64_t n = end - begin;
  for (int64_t i = 1; i < n; ++i) std::swap(begin[i], begin[r.UnbiasedUniform(static_cast<int32_t>(i + 1))]);
}

// The permutation of all backends for the round of frontend index f.
std::vector<int64_t> roundPermutation(int64_t total, int64_t size, uint32_t f, int64_t frontendID) {
  const int64_t n = total / size;
  const int64_t roundNumber = f / n;
  // Frontends of one round share seed1 and so the same first perRound elements, which is what
  // makes their blocks disjoint.
  const int64_t seed1 = roundNumber + frontendID;
  const int64_t perRound = n * size;
  // The product wraps at 32 bits before the remainder is taken. For total 11, size 5, index 3 and
  // ID 12345, seed1 is 12346 and start is 123460 % 11 = 7.
  const uint32_t start = (static_cast<uint32_t>(perRound) * static_cast<uint32_t>(seed1)) % static_cast<uint32_t>(total);
  const std::vector<int64_t> striped = stripe(total, perRound);
  std::vector<int64_t> elements(total);
  for (int64_t i = 0; i < total; ++i) elements[i] = striped[(i + start) % total];
  shuffle(elements.begin(), elements.begin() + perRound, seed1);
  // The leftover backends are seeded by the frontend's own index, so frontends of one round may
  // order them differently.
  shuffle(elements.begin() + perRound, elements.end(), frontendID + f);
  return elements;
}

int64_t minNeeded(std::optional<double> fraction, int64_t size, int64_t up) {
  const double f = std::clamp(fraction.value_or(kDefaultMinFraction), 0.0, 1.0);
  // A size of 5 at the default 0.1 truncates to 0 and is raised to 1. The cap at up keeps the
  // borrowing loop from wanting more than exists.
  return std::min(std::max(static_cast<int64_t>(f * static_cast<double>(size)), int64_t{1}), up);
}

}  // namespace

void rebalance(int64_t total, std::vector<std::vector<int64_t>>& subsets) {
  const auto k = static_cast<int64_t>(subsets.size());
  const int64_t mean = total / k;
  int64_t remainder = total % k;
  std::vector<int64_t> extras;
  for (auto& s : subsets) {
    int64_t excess = static_cast<int64_t>(s.size()) - mean;
    // The first subsets above the mean may keep one extra each while the remainder lasts. Sizes 4,
    // 1, 0 have mean 1 and remainder 2: the first keeps 2 and gives up its last two.
    if (excess > 0 && remainder > 0) {
      --excess;
      --remainder;
    }
    for (; excess > 0; --excess) {
      extras.push_back(s.back());
      s.pop_back();
    }
  }
  for (auto& s : subsets) {
    const auto size = static_cast<int64_t>(s.size());
    if (size >= mean) continue;
    const auto move = std::min(mean - size, static_cast<int64_t>(extras.size()));
    s.insert(s.end(), extras.end() - move, extras.end());
    extras.resize(extras.size() - move);
  }
  // Extras still left are the unused part of the remainder, so they go one each to subsets that
  // are exactly at the mean.
  for (auto& s : subsets) {
    if (extras.empty()) break;
    if (static_cast<int64_t>(s.size()) != mean) continue;
    s.push_back(extras.back());
    extras.pop_back();
  }
}

std::vector<int64_t> BalancedSubsetter::Subset(const subset::Params& p) const {
  const int64_t total = p.TotalSize;
  if (total <= 0 || p.SubsetSize <= 0) return {};
  const int64_t size = std::min(p.SubsetSize, total);
  const auto f = static_cast<uint32_t>(p.FrontendIndex);
  std::unordered_set<int64_t> down;
  for (int64_t d : p.Down) {
    if (d >= 0 && d < total) down.insert(d);
  }

  const std::vector<int64_t> elements = roundPermutation(total, size, f, FrontendID);
  const int64_t n = total / size;
  std::vector<std::vector<int64_t>> subsets(n);
  int64_t up = 0;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = i * size; j < (i + 1) * size; ++j) {
      if (down.count(elements[j]) == 0) subsets[i].push_back(elements[j]);
    }
    up += static_cast<int64_t>(subsets[i].size());
  }
  const auto [smallest, largest] = std::minmax_element(
      subsets.begin(), subsets.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  // The total passed is the count of up backends in the blocks, not TotalSize. Blocks whose sizes
  // differ by at most one stay as they are.
  if (largest->size() - smallest->size() > 1) rebalance(up, subsets);

  const int64_t need = minNeeded(MinSubsetSizeFraction, size, up);
  const int64_t own = f % n;
  std::vector<int64_t> chosen = subsets[own];
  // Borrowed backends also stay with their own block, so subsets may overlap here.
  for (int64_t step = 1; step < n && static_cast<int64_t>(chosen.size()) < need; ++step) {
    for (int64_t b : subsets[(own + step) % n]) {
      if (static_cast<int64_t>(chosen.size()) >= need) break;
      chosen.push_back(b);
    }
  }
  // Chosen is empty only when up is 0, since otherwise need is at least 1 and the loop above finds
  // it.
  if (!chosen.empty()) return chosen;

  // Every backend of the round is down: fall back to the first one up beyond it.
  for (int64_t i = n * size; i < total; ++i) {
    if (down.count(elements[i]) == 0) return {elements[i]};
  }
  return {};
}

}  // namespace deterministic
