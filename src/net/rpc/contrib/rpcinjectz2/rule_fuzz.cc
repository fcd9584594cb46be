// Fuzz target of a start-up rule's way in: text parsed as one rule, then
// converted and validated as the manager does before storing it. No input
// crashes it or runs away; a rule that validates has its expressions compiled
// and a picker whose choice names one of its actions.
#include <google/protobuf/text_format.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/rpc/contrib/rpcinjectz2/manager.h"
#include "net/rpc/contrib/rpcinjectz2/rpcinjectz2.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool set_up = [] {
    rpcinjectz2::manager::InitRpcinjectz2();
    return true;
  }();
  static_cast<void>(set_up);
  rpcinjectz2::Rule schema;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(nullptr);
  if (!parser.ParseFromString(std::string(reinterpret_cast<const char*>(data), size), &schema)) return 0;
  const core::Result<rpcinjectz2::manager::Rule> converted = rpcinjectz2::manager::ToStruct(&schema);
  if (!converted.ok()) return 0;
  const core::Result<rpcinjectz2::manager::Rule> valid = rpcinjectz2::manager::copyAndValidate(*converted);
  if (!valid.ok()) return 0;
  if (!valid->targetRE || !valid->pickAction) std::abort();
  const int pick = valid->pickAction->Pick();
  if (pick < 0 || (!valid->Actions.empty() && pick >= static_cast<int>(valid->Actions.size()))) std::abort();
  return 0;
}
