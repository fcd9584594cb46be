// Registration of the IAM v1 policy type (package velmor.iam.v1).
#pragma once

namespace velmor::iam::v1 {

// Registers policy.proto.
void InitPolicySchema();

}  // namespace velmor::iam::v1
