// Registration of the IAM v1 rule type (package velmor.iam.v1).
#pragma once

namespace velmor::iam::v1 {

// Registers rule.proto.
void InitRuleSchema();

}  // namespace velmor::iam::v1
