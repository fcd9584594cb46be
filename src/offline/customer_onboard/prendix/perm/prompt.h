// The answering side of the questions: the yes/no choice, the selection lists
// and the location lists they offer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/replaceable.h"
#include "core/result.h"
#include "offline/customer_onboard/prendix/perm/client.h"

namespace perm {

// A selection list: Run shows it and answers the chosen index and text.
class selectIface {
 public:
  virtual ~selectIface() = default;
  virtual core::Result<std::pair<int, std::string>> Run() = 0;
};

// Shows a list; replaceable so tests script the yes/no answers and the
// delivery country (the only prompts that go through it).
core::Replaceable<core::Result<std::pair<int, std::string>>(selectIface&)>& runPrompt();

// Runs a child process for the location lists: its output or an error.
core::Replaceable<core::Result<std::string>(const std::string&, const std::vector<std::string>&)>& doStdout();

inline constexpr char vmek[] = "Velmor-managed encryption key";
inline constexpr char cmek[] = "Customer-managed encryption key (CMEK)";

core::Result<bool> promptYesNo();
core::Result<std::string> promptApplianceType();
// The chosen delivery country's two-letter code.
core::Result<std::string> promptLocations();
core::Result<std::string> promptKeyType();
core::Result<std::string> promptKMSLocations(const std::vector<std::string>& locations);
core::Result<std::string> promptRings(const core::Context& ctx, const Client& client,
                                      const std::vector<std::string>& rings);
core::Result<std::string> promptKeys(const core::Context& ctx, const Client& client, const std::string& ring);
// The chosen version number among the key's enabled versions; a key with one
// answers it at once, a key with none answers "" (the listing only reads: the
// version is made later, in the setup).
core::Result<std::string> promptKeyVersions(const core::Context& ctx, const Client& client, const std::string& key);
core::Result<std::string> promptBuckets(const core::Context& ctx, const Client& client, const std::string& project);
core::Result<std::string> promptBucketLocations();

// velctl's key-management locations; an empty list is an error, as nothing
// could be chosen from it.
core::Result<std::vector<std::string>> listKMSLocations();
// velctl's compute regions, then the fixed multi-regions: never empty.
core::Result<std::vector<std::string>> listBucketLocations();
// One item per line of `output` that holds more than white space, trimmed of
// the white space around it: a blank line is no name to choose.
std::vector<std::string> parseRegions(const std::string& output);

}  // namespace perm
