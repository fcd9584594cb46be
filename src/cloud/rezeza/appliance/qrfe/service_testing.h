// For the service tests of the appliance API packages: the checks every
// generated service descriptor and its handler stubs must pass, whatever the
// package.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "core/context.h"
#include "net/rpc/call.h"
#include "net/rpc/registry/service_desc.h"
#include "velmor/api/annotations.pb.h"

namespace cloud::rezeza::appliance::qrfe::service_testing {

// A type named in a method table: names without a dot are the package's own.
inline std::string Qualified(std::string_view package, const char* type) {
  const std::string name = type;
  return name.find('.') != std::string::npos ? name : std::string(package) + "." + name;
}

// What every row of a method table gives: the method's name, its request and
// response types (as Qualified reads them) and the text form of its HTTP
// binding.
inline void ExpectMethodHead(const google::protobuf::MethodDescriptor* method, std::string_view package,
                             const char* name, const char* request, const char* response, const char* http) {
  EXPECT_EQ(method->name(), name);
  EXPECT_EQ(method->input_type()->full_name(), Qualified(package, request));
  EXPECT_EQ(method->output_type()->full_name(), Qualified(package, response));
  EXPECT_EQ(method->options().GetExtension(::velmor::api::http).ShortDebugString(), http);
}

// The service record of a unary-only service named `service_name` in
// `package`, declared in `filename`.
template <class Server, class GRPCServer>
void ExpectUnaryServiceDesc(const rpc::ServiceDesc& desc, std::string_view filename, std::string_view package,
                            std::string_view service_name) {
  EXPECT_EQ(desc.Filename, filename);
  EXPECT_EQ(desc.ServiceName, service_name);
  EXPECT_EQ(desc.FullName, std::string(package) + "." + std::string(service_name));
  EXPECT_EQ(desc.FailureDetectionDelay, 0);
  EXPECT_EQ(desc.OptionalFields, 1);
  EXPECT_EQ(*desc.HandlerType, typeid(Server));
  EXPECT_EQ(*desc.GRPCHandlerType, typeid(GRPCServer));
  EXPECT_TRUE(desc.Streams.empty());
}

// A unary method record with every option left at its default, for `method`
// of `package`.
inline void ExpectDefaultUnaryMethod(const rpc::MethodDesc& m, const google::protobuf::MethodDescriptor* method,
                                     std::string_view package) {
  EXPECT_EQ(m.MethodName, method->name());
  EXPECT_EQ(m.PackageName, package);
  EXPECT_EQ(m.ArgumentType->GetDescriptor(), method->input_type());
  EXPECT_EQ(m.ResultType->GetDescriptor(), method->output_type());
  EXPECT_EQ(m.StreamType, nullptr);
  EXPECT_EQ(m.LegacyResponseType, nullptr);
  EXPECT_EQ(std::tie(m.LegacyClientInitialTokens, m.LegacyServerInitialTokens, m.ClientMaxTokens, m.ServerMaxTokens),
            std::make_tuple(-1, -1, 16000000, 16000000));
  EXPECT_EQ(m.OptionalFields, 61440);
  EXPECT_EQ(std::tie(m.Deadline, m.ClientLogging, m.ServerLogging), std::make_tuple(0.0, 0, 0));
  EXPECT_EQ(m.Protocol + m.SecurityLevel + m.ServerRequiredSecurityLevel + m.ResponseFormat + m.RequestFormat +
                m.SecurityLabel,
            "");
  EXPECT_FALSE(m.DuplicateSuppression || m.FailFast || m.EndUserCredsRequested);
}

// Calls every method's handler stub on `server` with an empty request of the
// method's type: each must succeed and leave an empty response of the
// method's output type as the call's pay value.
template <class Server>
void ExpectStubsStoreEmptyResponses(const rpc::ServiceDesc& desc, const google::protobuf::ServiceDescriptor* service,
                                    Server& server) {
  for (size_t i = 0; i < desc.Methods.size(); ++i) {
    const rpc::MethodDesc& m = desc.Methods[i];
    SCOPED_TRACE(m.MethodName);
    std::unique_ptr<google::protobuf::Message> request(m.ArgumentType->New());
    rpc::Call call = rpc::Call::ForServer(core::Context::Background());
    ASSERT_TRUE(m.Handler(&server, &call, request.get()).ok());
    ASSERT_NE(call.PayValue, nullptr);
    EXPECT_EQ(call.PayValue->GetDescriptor(), service->method(static_cast<int>(i))->output_type());
    EXPECT_EQ(call.PayValue->ByteSizeLong(), 0u);
  }
}

}  // namespace cloud::rezeza::appliance::qrfe::service_testing
