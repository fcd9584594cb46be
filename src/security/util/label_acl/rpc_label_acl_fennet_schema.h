// Registration of the label-ACL and localhost restrictions (security).
#pragma once

namespace security {

// rpc-label-acl-fennet.proto, after the message set.
void InitRpcLabelAclFennetSchema();

}  // namespace security
