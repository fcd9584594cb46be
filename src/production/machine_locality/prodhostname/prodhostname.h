// Production host names: a cluster part, a node number, an optional suffix,
// domain and port. Parse reads a name into its components; the accessors
// answer the parts other code asks for, lower-cased. Every failure is
// returned, nothing is logged.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "production/machine_locality/prodhostname/labels.h"
#include "production/machine_locality/prodhostname/parser.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace prodhostname {

using generated::Range;

class ProdHostname {
 public:
  // The parse error; nil after a successful parse.
  const core::Error& Err() const { return err_; }
  const std::string& Name() const { return name_; }
  // The cluster, lower-cased.
  core::Result<std::string> Cluster() const;
  // The suffix, lower-cased; not found when empty.
  core::Result<std::string> Suffix() const;
  // The domain without its leading ".", lower-cased; the maker's production
  // domain when the name has none.
  core::Result<std::string> Domain() const;
  // The whole name lower-cased, without a final "-v4" or "-v6" of its suffix.
  core::Result<std::string> WithoutIPVersion() const;

 private:
  friend ProdHostname parse(std::string_view name);
  friend ProdHostname NewProdHostname(std::string_view name);
  std::string_view Part(Range r) const { return std::string_view(name_).substr(r.start, r.end - r.start); }

  std::string name_;
  Range pbasename_, pshortname_, pcluster_, pnode_, psuffix_, pdomain_, pport_;
  core::Error err_;
};

core::Result<ProdHostname> Parse(std::string_view name);
// The value with its error inside (Err) instead of beside it.
ProdHostname NewProdHostname(std::string_view name);

// Receives every successfully parsed name that carries a task-namespace suffix.
class ParseReporter {
 public:
  virtual ~ParseReporter() = default;
  virtual void ReportParsed(std::string_view name) = 0;
};
// Installs the process-wide reporter; at most once (false when one is
// installed already). The reporter must live for the rest of the process.
bool InstallReporter(ParseReporter* reporter);

// "-u" and four hexadecimal digits, or "-" and 32 (the suffix lower-cased).
bool IsUTSSuffix(std::string_view suffix);

// "ProdHostname not initialized (Parse, NewProdHostname)" (FAILED_PRECONDITION).
const core::Error& errNotInitialized();

// Makes the process-wide error values and the cluster-name tables.
void InitProdHostname();

}  // namespace prodhostname

namespace validation {

// Whether `name` may be a cluster name: 2 letters, or 6 to 10 letters with the
// prefix "xx" or a reserved prefix.
bool IsValidClusterName(std::string_view name);

// Satellite cluster names, compiled by the first call (nothing in this
// program matches against it yet).
const re2::RE2& SatelliteClusterRE();
// Whether it was compiled.
bool SatelliteClusterRECompiled();

}  // namespace validation
