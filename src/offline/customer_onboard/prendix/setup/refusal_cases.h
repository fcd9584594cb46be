// For tests: the command lines the settings checks refuse before any request,
// each as arguments (for runs of the binary) and as flag values (for the
// checks called in process), with the message the user is shown.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "offline/customer_onboard/prendix/setup/tool_flags.h"

namespace prendix {

// One refusal in two forms. `args` and `set` must be changed together, or the run of the binary
// and the in-process check no longer test the same settings under one message.
struct SettingsRefusal {
  const char* name;
  std::vector<std::string> args;
  std::function<void(ToolFlags&)> set;  // the same settings as `args`
  const char* message;
};

// The table is built on the first call and never freed, so the reference stays valid until the
// process ends, static destructors included. Several rows break more than one rule, which pins the
// order of the checks: with session_id alone both key and bucket are missing, and the key message
// is the one expected.
inline const std::vector<SettingsRefusal>& SettingsRefusals() {
  static const auto* cases = new std::vector<SettingsRefusal>{
      {"nothing", {}, [](ToolFlags&) {}, "either one of session_id or appliance_name is required, cannot be left blank"},
      {"bad type",
       {"--session_id=S1", "--appliance_type=tape"},
       [](ToolFlags& t) {
         t.session_id = "S1";
         t.appliance_type = "tape";
       },
       "invalid appliance_type. Possible values: online, offline, edge"},
      {"export with vmek",
       {"--session_id=S1", "--export_session", "--use_vmek"},
       [](ToolFlags& t) {
         t.session_id = "S1";
         t.export_session = true;
         t.use_vmek = true;
       },
       "cannot use VMEK with export session"},
      {"no key", {"--session_id=S1"}, [](ToolFlags& t) { t.session_id = "S1"; },
       "valid existing_key_path is required when using an existing key (give one of --existing_key_path, "
       "--create_new_cmek or --use_vmek)"},
      {"export without bucket",
       {"--session_id=S1", "--export_session", "--create_new_cmek"},
       [](ToolFlags& t) {
         t.session_id = "S1";
         t.export_session = true;
         t.create_new_cmek = true;
       },
       "existing_bucket_name field should be provided for an export session"},
      {"no bucket",
       {"--session_id=S1", "--use_vmek"},
       [](ToolFlags& t) {
         t.session_id = "S1";
         t.use_vmek = true;
       },
       "one of the existing_bucket_name or create_bucket_name field should be provided"},
      {"empty bucket location",
       {"--session_id=S1", "--create_bucket_name=b1", "--create_bucket_loc="},
       [](ToolFlags& t) {
         // No key is chosen here either, yet the message is the one about the location, so this
         // check has to come ahead of the missing-key check.
         t.session_id = "S1";
         t.create_bucket_name = "b1";
         t.create_bucket_loc = "";
       },
       "create_bucket_loc cannot be empty when creating new bucket"},
      {"empty key location",
       {"--session_id=S1", "--create_new_cmek", "--create_kms_loc="},
       [](ToolFlags& t) {
         // No bucket is named here, so the empty key location has to be reported ahead of the
         // missing bucket.
         t.session_id = "S1";
         t.create_new_cmek = true;
         t.create_kms_loc = "";
       },
       "create_kms_loc cannot be empty when creating new key"},
  };
  return *cases;
}

}  // namespace prendix
