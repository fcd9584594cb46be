// Registration of the common error schemas (package velmor.rpc).
#pragma once

namespace velmor::rpc {

void InitRpcSchemas();

}  // namespace velmor::rpc
