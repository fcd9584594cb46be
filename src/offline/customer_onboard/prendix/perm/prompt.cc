// Selection lists over the terminal layer, and the velctl location lists.
#include "offline/customer_onboard/prendix/perm/prompt.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/format.h"
#include "offline/common/kms/kms.h"
#include "offline/customer_onboard/prendix/terminal/select.h"
#include "offline/external/activationservice/attestation_code_sharing/regionmapping/regionmapping.h"
#include "offline/external/base/exec/exec.h"

namespace perm {
namespace {

// Adapts the terminal's list to selectIface, so that whatever stands in for runPrompt can answer
// without touching a terminal.
class SelectList final : public selectIface {
 public:
  SelectList(std::string label, std::vector<std::string> items) : select_(std::move(label), std::move(items)) {}
  core::Result<std::pair<int, std::string>> Run() override { return select_.Run(); }

 private:
  terminal::Select select_;
};

// Shows the list directly (not through runPrompt) and wraps its failure.
core::Result<std::string> Choose(std::string label, std::vector<std::string> items, std::string_view failure) {
  SelectList list(std::move(label), std::move(items));
  auto chosen = list.Run();
  // `failure` is a format with one %v for the list's error: "prompt failed %v" with the error "^D"
  // reads "prompt failed ^D".
  if (!chosen.ok()) return core::Errorf(failure, chosen.error());
  return chosen->second;
}

// Goes through doStdout, so a replacement there supplies the lists without starting a process. A
// run that succeeds with blank output gives an empty list, not an error; what that means is left
// to the caller.
core::Result<std::vector<std::string>> ListFromVelctl(const std::vector<std::string>& args, std::string_view failure) {
  auto out = doStdout()("velctl", args);
  if (!out.ok()) return core::Errorf(failure, out.error());
  return parseRegions(*out);
}

}  // namespace

// One instance serves the whole process, made on the first call and not deleted, so the reference
// stays valid. A replacement therefore affects every caller while it is in place.
core::Replaceable<core::Result<std::pair<int, std::string>>(selectIface&)>& runPrompt() {
  static auto* op = new core::Replaceable<core::Result<std::pair<int, std::string>>(selectIface&)>(
      [](selectIface& list) { return list.Run(); });
  return *op;
}

core::Replaceable<core::Result<std::string>(const std::string&, const std::vector<std::string>&)>& doStdout() {
  static auto* op = new core::Replaceable<core::Result<std::string>(const std::string&, const std::vector<std::string>&)>(
      [](const std::string& program, const std::vector<std::string>& args) -> core::Result<std::string> {
        // The list is standard output alone: what the child said on standard
        // error (an update notice, say) went to the log, not into the items.
        // A failed run's error carries what it said, the reason for the
        // failure.
        exec::Output out = exec::DoStdout(program, args);
        // A failed run answers only the error; whatever it had printed is dropped, so a partial
        // list is not offered.
        if (out.error) return exec::ErrorWithMessage(out);
        return out.bytes;
      });
  return *op;
}

// A list that ended without a choice is an error, not a "No", so the result has to be checked
// before its value is read. The match is exact: "yes" or "Yes " counts as no.
core::Result<bool> promptYesNo() {
  SelectList list("Choose Yes or No", {"Yes", "No"});
  auto chosen = runPrompt()(list);
  if (!chosen.ok()) return core::Errorf("prompt failed %v", chosen.error());
  return chosen->second == "Yes";
}

// The answer is the item's own text, "Rudire Appliance" for number 2, so rewording an item changes
// what callers receive.
core::Result<std::string> promptApplianceType() {
  return Choose("Choose the type of Appliance", {"Rezeza Appliance", "Rudire Appliance"}, "prompt failed %v");
}

core::Result<std::string> promptLocations() {
  const auto& table = regionmapping::CountryToCode();
  std::vector<std::string> names;
  for (const auto& [name, code] : table) names.push_back(name);
  // Sorting fixes the numbering whatever order the table yields: 1 is Australia and 36 the United
  // States.
  std::sort(names.begin(), names.end());
  SelectList list("Choose the delivery location", names);
  auto chosen = runPrompt()(list);
  if (!chosen.ok()) return core::Errorf("locations prompt failed %v", chosen.error());
  // The chosen text is the key back into the table, so names must be shown unaltered. A name that
  // is not found, possible with a scripted answer, gives an empty code and no error.
  auto it = table.find(chosen->second);
  return it == table.end() ? std::string() : it->second;
}

// Answers one of the two constants offered, so callers can compare the result with `vmek` or
// `cmek`.
core::Result<std::string> promptKeyType() {
  return Choose("Choose Key Type", {vmek, cmek}, "prompt for key type failed: %v");
}

core::Result<std::string> promptKMSLocations(const std::vector<std::string>& locations) {
  return Choose("Choose Key Ring Location", locations, "prompt failed %v");
}

// The rings arrive already listed, so neither the context nor the client is used; they are shown
// by full name in the order given.
core::Result<std::string> promptRings(const core::Context&, const Client&, const std::vector<std::string>& rings) {
  return Choose("Choose Key Ring", rings, "prompt failed %v");
}

// Dereferences client.KMS without a check, so the client must have it set. The answer is the name
// as the key service gives it, not shortened as a key version is.
core::Result<std::string> promptKeys(const core::Context& ctx, const Client& client, const std::string& ring) {
  auto keys = kms::ListDecryptCryptoKeys(ctx, *client.KMS, ring);
  if (!keys.ok()) return core::Errorf("failed fetching existing keys: %v", keys.error());
  std::vector<std::string> names;
  for (const auto& key : *keys) names.push_back(key.name());
  return Choose("Choose Key", names, "prompt failed %v");
}

core::Result<std::string> promptKeyVersions(const core::Context& ctx, const Client& client, const std::string& key) {
  auto versions = kms::LatestEnabledKeyVersions(ctx, *client.KMS, key);
  if (!versions.ok()) return core::Errorf("failed fetching existing keys: %v", versions.error());
  std::vector<std::string> numbers;
  // Keeps what follows the last slash: a name ending in "cryptoKeyVersions/12" gives "12". With no
  // slash, rfind's npos plus 1 wraps to 0 and the whole name is kept.
  for (const auto& version : *versions) numbers.push_back(version.name().substr(version.name().rfind('/') + 1));
  if (numbers.empty()) return std::string();
  if (numbers.size() == 1) return numbers.front();
  return Choose("Choose Key Version", numbers, "prompt failed %v");
}

core::Result<std::string> promptBuckets(const core::Context& ctx, const Client& client, const std::string& project) {
  Progress("Please wait. Fetching the list of existing buckets, this can take a few seconds..\n");
  auto buckets = client.VCS->ListBuckets(ctx, project);
  // Passed on as it came, without a prefix of its own, unlike the listing failures of the other
  // prompts.
  if (!buckets.ok()) return buckets.error();
  std::vector<std::string> names;
  for (const auto& bucket : *buckets) names.push_back(bucket.value("name", ""));
  return Choose("Choose Bucket", names, "prompt failed %v");
}

core::Result<std::string> promptBucketLocations() {
  Progress("Please wait. Fetching the list of available locations, this can take a few seconds..\n");
  auto locations = listBucketLocations();
  // Adds to the prefix listBucketLocations has already put on, so the text reads "listing bucket
  // locations: exec compute regions list: " and then the cause.
  if (!locations.ok()) return core::Errorf("listing bucket locations: %v", locations.error());
  return Choose("Choose Cloud Storage Location", *locations, "prompt failed %v");
}

core::Result<std::vector<std::string>> listKMSLocations() {
  auto locations =
      ListFromVelctl({"kms", "locations", "list", "--format=value(LOCATION_ID)"}, "exec kms locations list: %v");
  // No location: no key could be chosen or made, and the list would offer nothing.
  if (locations.ok() && locations->empty()) return core::New("velctl kms locations list gave no locations");
  // A failed run also ends here, with the error ListFromVelctl wrapped; the emptiness test above
  // looks at the list only after a success.
  return locations;
}

core::Result<std::vector<std::string>> listBucketLocations() {
  auto regions = ListFromVelctl({"compute", "regions", "list", "--format=value(NAME)"}, "exec compute regions list: %v");
  // Returns before the fixed names are added, so a failed velctl is reported and not hidden behind
  // a shorter list.
  if (!regions.ok()) return regions;
  // Added after velctl's regions, whose order is kept: with two regions listed, "asia" is number 3
  // and "nam4" number 8.
  for (const char* extra : {"asia", "eu", "us", "asia1", "eur4", "nam4"}) regions->push_back(extra);
  return regions;
}

// Walks over `output` with views and copies only the names it keeps. For example, "a\r\n\n b"
// gives "a" and "b": the empty middle line is dropped and the last line needs no newline.
std::vector<std::string> parseRegions(const std::string& output) {
  std::vector<std::string> items;
  std::string_view rest = output;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a newline the whole rest has been taken, so all of it is removed and the loop ends;
    // npos + 1 would wrap to 0, remove nothing and loop forever.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // White space around a name ("\r" of a line ended by "\r\n" included).
    while (!line.empty() && core::IsAsciiSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && core::IsAsciiSpace(line.back())) line.remove_suffix(1);
    if (!line.empty()) items.emplace_back(line);
  }
  return items;
}

}  // namespace perm
