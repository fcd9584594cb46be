// The name-service path patterns: paths of tasks, jobs, load-balanced targets
// and namespaces, cluster and lock-service host names, and the task part of a
// path (a number, "*", or a brace list of numbers and ranges joined by ":").
// Compiled once at static initialisation; the RPC core's name resolution
// matches against them.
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

// The compiled pattern (the component must be up).
const re2::RE2& Compiled(Pattern pattern);
// Its expression text.
const std::string& PatternText(Pattern pattern);

// Brings up the component: compiles the patterns.
void InitWexnetutil();

}  // namespace wexnetutil
