// From a schema rule to its in-memory form.
#include "net/rpc/contrib/rpcinjectz2/internal.h"
#include "net/rpc/contrib/rpcinjectz2/manager.h"
#include "net/rpc/contrib/rpcinjectz2/rpcinjectz2.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"

namespace rpcinjectz2::manager {
namespace {

core::Time TimeOf(const google::protobuf::Timestamp& ts) {
  return core::Time(std::chrono::duration_cast<core::Time::duration>(std::chrono::seconds(ts.seconds()) +
                                                                     std::chrono::nanoseconds(ts.nanos())));
}

// The fake error of an action by its type (a status in error form, or nil)
// into `fake`; the conversion's own failure as the result.
core::Error FakeErrorOf(int index, const rpcinjectz2::Action& action, core::Error& fake) {
  const int32_t code = action.fake_error_status();
  const std::string& message = action.fake_error_message();
  switch (action.type()) {
    case rpcinjectz2::PASS_THROUGH:
      fake = core::Error();
      return core::Error();
    case rpcinjectz2::RETURN_RPC_ERROR:
      fake = status::Status(&rpcSpace(), code, message).Err();
      return core::Error();
    case rpcinjectz2::RETURN_APP_ERROR:
      fake = rpcstatus::AppErrorStatus(code, message).Err();
      return core::Error();
    case rpcinjectz2::RETURN_CANONICAL_ERROR:
      fake = status::New(code, message).Err();
      return core::Error();
    case rpcinjectz2::RETURN_CUSTOM_ERROR:
      return core::Errorf("ToStruct: Custom Error Spaces are unsupported by this implementation");
    default:
      return core::Errorf("ToStruct: unrecognized type in action %d: %v", index, static_cast<int>(action.type()));
  }
}

}  // namespace

core::Result<Rule> ToStruct(const rpcinjectz2::Rule* rule) {
  if (rule == nullptr) return core::Errorf("ToStruct: no rule specified");
  Rule out;
  for (int i = 0; i < rule->actions_size(); ++i) {
    const rpcinjectz2::Action& action = rule->actions(i);
    core::Error fake;
    if (core::Error err = FakeErrorOf(i, action, fake)) return err;
    out.Actions.push_back(Action{
        .Type = action.type(),
        .Weight = action.weight(),
        .Delay = std::chrono::milliseconds(action.delay_ms()),
        .MinDelay = std::chrono::milliseconds(action.min_delay_ms()),
        .FakeErrorResponse = fake,
    });
  }
  out.Description = rule->description();
  out.RPCTargetRegexp = rule->rpc_target_regexp();
  out.RPCServiceRegexp = rule->rpc_service_regexp();
  out.RPCMethodRegexp = rule->rpc_method_regexp();
  out.RemoteUserRegexp = rule->remote_user_regexp();
  out.PeerCellRegexp = rule->peer_cell_regexp();
  out.MaxMatches = rule->max_matches();
  out.Stateful = rule->stateful();
  out.PeerRealmACL = rule->peer_realm_acl();
  out.VWFIMaskSet = rule->vwfi_mask_set();
  out.RPCGlobalIds.assign(rule->rpc_global_ids().begin(), rule->rpc_global_ids().end());
  for (const rpcinjectz2::RequestFieldMatcher& matcher : rule->request_field_match()) {
    out.requestFieldMatch.push_back(std::make_shared<const rpcinjectz2::RequestFieldMatcher>(matcher));
  }
  if (rule->has_start_time()) out.StartTime = TimeOf(rule->start_time());
  if (rule->has_end_time()) out.EndTime = TimeOf(rule->end_time());
  switch (rule->type()) {
    case rpcinjectz2::CLIENT_SIDE:
      out.Type = kClientSide;
      break;
    case rpcinjectz2::SERVER_SIDE:
      out.Type = kServerSide;
      break;
    default:
      return core::Errorf("ToStruct: unrecognized rule type: %v", static_cast<int>(rule->type()));
  }
  return out;
}

}  // namespace rpcinjectz2::manager
