// The name-service path patterns: paths of tasks, jobs, load-balanced targets
// and namespaces, cluster and lock-service host names, and the task part of a
// path (a number, "*", or a brace list of numbers and ranges joined by ":").
// Built at static initialisation and each compiled once, by its first user;
// the RPC core's name resolution matches against them.
#pragma once

#include <string>

namespace re2 {
class RE2;
}

namespace wexnetutil {

enum class Pattern {
  kPortSuffix = 0,
  kTaskPath,
  kJobPath,
  kLoadBalancedPath,
  kNamespacePath,
  kClusterTaskHost,
  kLockServiceTaskHost,
  kLockServiceHost,
  kClusterMasterHost,
  kClusterPathPrefix,
  kTaskNumber,
  kTaskNumberList,
  kTaskPart,
};
inline constexpr int kPatternCount = 13;

// The compiled pattern (the component must be up); compiled on the first
// call, once, whichever task makes it.
const re2::RE2& Compiled(Pattern pattern);
// Whether the pattern has been compiled yet; for tests.
bool IsCompiled(Pattern pattern);
// Its expression text.
const std::string& PatternText(Pattern pattern);

// Brings up the component: builds the pattern texts.
void InitWexnetutil();

}  // namespace wexnetutil
