// Fuzz target of the run's settings: any flag texts (the input's NUL-separated
// parts, in the order of the text flags; the first byte's bits set the four
// switches), any appliance order texts and any default and appliance-account
// projects go through the flag checks, filling, both checks and the form
// checks with error values only. Settings that pass hold a session ID without "/",
// NUL or control characters, and only well-formed UTF-8 texts (checked here
// against the definition: no overlong forms, no surrogates, nothing above
// U+10FFFF).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "offline/customer_onboard/prendix/setup/prewrite_checks.h"
#include "offline/customer_onboard/prendix/setup/settings.h"

namespace {

bool WellFormedUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned switches = data[0];
  std::vector<std::string> parts;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  for (size_t start = 0; start <= in.size() && parts.size() < 20;) {
    const size_t end = std::min(in.find('\0', start), in.size());
    parts.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }
  parts.resize(20);
  size_t next = 0;
  prendix::ToolFlags tool;
  for (std::string* text : {&tool.appliance_name, &tool.session_id, &tool.existing_bucket_name,
                            &tool.create_bucket_name, &tool.create_bucket_loc, &tool.object_prefix,
                            &tool.existing_key_path, &tool.create_kms_loc, &tool.appliance_type,
                            &tool.existing_customer_sa, &tool.tenant_rvxp_p4sa, &tool.existing_corvane_sa}) {
    *text = parts[next++];
  }
  tool.create_new_cmek = (switches & 1) != 0;
  tool.use_vmek = (switches & 2) != 0;
  tool.export_session = (switches & 4) != 0;
  const bool order_fails = (switches & 8) != 0;

  // The checks the run makes on the flags before anything else.
  if (prendix::CheckFlagValues(tool) || prendix::CheckOneChoiceEach(tool)) return 0;
  // The checks on the order's name and the appliance account's project, with
  // any default project.
  (void)prendix::CheckOrderProject(tool.appliance_name, parts[next + 4]).Message();
  (void)prendix::CheckApplianceAccountProject(parts[next + 5]).Message();
  perm::Flags flags = prendix::FlagsFromCommandLine(tool);
  // The order's own texts come from the cloud: any bytes.
  const auto read_order = [&](perm::Flags& f) -> core::Error {
    if (order_fails) return core::New("no such order");
    f.ApplianceType = perm::Appliance(parts[next]);
    f.ExistingBucketName = parts[next + 1];
    f.ExistingKeyPath = parts[next + 2];
    f.ObjectPrefix = parts[next + 3];
    return core::Error();
  };
  if (prendix::InitNonInteractiveMode(tool, read_order, flags)) return 0;
  static_cast<void>(flags.LogText());
  if (prendix::CheckFlags(flags) || prendix::CheckRunSettings(flags)) return 0;

  (void)prendix::CheckBucketNameForm(flags.CreateBucketName).Message();
  (void)prendix::CheckApplianceAccount(flags, parts[next + 5], "prod").Message();

  const std::string& id = flags.SessionID;
  for (const char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7F) std::abort();
  }
  for (const std::string* text : {&flags.SessionID, &flags.ApplianceResource, &flags.ExistingBucketName,
                                  &flags.CreateBucketName, &flags.CreateBucketLoc, &flags.ObjectPrefix,
                                  &flags.ExistingKeyPath, &flags.CreateKMSLoc, &flags.ExistingCustServiceAcc,
                                  &flags.TenantRVXPP4SA, &flags.ExistingCorvaneSA}) {
    if (!WellFormedUtf8(*text)) std::abort();
  }
  return 0;
}
