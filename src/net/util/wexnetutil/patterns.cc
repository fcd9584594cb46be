// The path patterns, built from their parts in the order they are listed.
#include "net/util/wexnetutil/patterns.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <mutex>

#include "core/component.h"
#include "production/machine_locality/prodhostname/labels.h"

namespace wexnetutil {
namespace {

struct Compiledset {
  std::array<std::string, kPatternCount> texts;
  std::array<std::once_flag, kPatternCount> once;
  std::array<std::unique_ptr<re2::RE2>, kPatternCount> compiled;  // each made by its first user
};

Compiledset*& patterns() {
  static Compiledset* set = nullptr;
  return set;
}

std::array<std::string, kPatternCount> buildTexts() {
  const std::string port = R"((?:[.:]([a-zA-Z][^:/]*))?(?:|:\d+))";
  const std::string taskNumber = R"(\d+(?:-\d+)?)";
  const std::string numberList = taskNumber + R"((?:\:)" + taskNumber + ")*";
  // The maker's production domain, optional after a cluster master's name.
  const std::string domain = "(?:" + re2::RE2::QuoteMeta(std::string(".") + prodhostname::labels::kProdDomain) + ")?";
  return {
      port,
      R"(^/wexnet/([^/]+)/pellar/([^/]+)/wexnet/([^/]+)/([^/]+)/([0-9]+))" + port + "$",
      R"(^/wexnet/([^/]+)/pellar/([^/]+)/wexnet/([^/]+)/([^/]+)$)",
      R"(^/wexnet/([^/]+)/pellar/([^/]+)/wexnet/([^/]+)/([^:/]+))" + port + "$",
      R"(^/wexnet/([^/]+)/ns/([^/.]+(?:/[^/.]+)*)/([0-9]+))" + port + "$",
      R"(^((?:(\w+)\.)?(\d+)\.(.+)\.([^.]+)\.)(([^.]+)\.pellar\b.*)$)",
      R"(^((?:(\w+)\.)?(\d+)\.([^.]+(?:\.[^.]+)*)\.)(([^.]+)\.ls\b.*)$)",
      R"(^(.+)\.([^.]+)\.ls\b.*$)",
      R"(^master\.([^.]*)\.pellar)" + domain + "$",
      R"(^/wexnet/[^/]+/pellar/)",
      taskNumber,
      numberList,
      // The braces of a task list are literal: escaped so that no reader takes
      // them for a repetition.
      R"((\*|\d+|\{)" + numberList + R"(\}))" + port + "$",
  };
}

}  // namespace

const re2::RE2& Compiled(Pattern pattern) {
  Compiledset& set = *patterns();
  const int i = static_cast<int>(pattern);
  std::call_once(set.once[i], [&] { set.compiled[i] = std::make_unique<re2::RE2>(set.texts[i]); });
  return *set.compiled[i];
}

bool IsCompiled(Pattern pattern) { return patterns()->compiled[static_cast<int>(pattern)] != nullptr; }

const std::string& PatternText(Pattern pattern) { return patterns()->texts[static_cast<int>(pattern)]; }

void InitWexnetutil() {
  PRENDIX_COMPONENT_INIT("net/util/wexnetutil") {
    // The texts are fixed; each is compiled by its first match, as the RPC
    // core's name resolution is the only user and this program never dials.
    auto* set = new Compiledset;
    set->texts = buildTexts();
    patterns() = set;
  };
}

}  // namespace wexnetutil
