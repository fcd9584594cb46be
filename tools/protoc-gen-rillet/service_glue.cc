// Writing the service glue of a schema file as C++.
#include "service_glue.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "net/proto2/options.h"
#include "net/rpc/registry/service_desc.h"

namespace rillet {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// The four token counts travel always; unset ones carry the option defaults.
constexpr int32_t kMethodTokenBits = rpc::MDLegacyClientInitialTokens | rpc::MDLegacyServerInitialTokens |
                                     rpc::MDClientMaxTokens | rpc::MDServerMaxTokens;
// Streams add the token unit to the four counts, because StreamDescInit writes .TokenUnit whether
// or not the option is set.
constexpr int32_t kStreamTokenBits = rpc::StDClientInitialTokens | rpc::StDServerInitialTokens |
                                     rpc::StDClientMaxTokens | rpc::StDServerMaxTokens | rpc::StDTokenUnit;

std::string BaseName(const std::string& proto_path) {
  return proto_path.substr(0, proto_path.size() - std::string(".proto").size());
}

// Turns each dot into ::, so a.b.c becomes a::b::c. It adds no leading ::, which would not be
// allowed after the namespace keyword; ClassName puts its own in front.
std::string Namespace(const std::string& package) {
  std::string out;
  for (char c : package) out += c == '.' ? std::string("::") : std::string(1, c);
  return out;
}

// The C++ class of a message: its package as namespaces, nested names joined by '_'.
std::string ClassName(const Descriptor& type) {
  // Grows the name from the inside out: Leaf in Inner in Outer, package a.b, goes from Leaf to
  // Inner_Leaf to Outer_Inner_Leaf and ends as ::a::b::Outer_Inner_Leaf.
  std::string name = type.name();
  for (const Descriptor* outer = type.containing_type(); outer != nullptr; outer = outer->containing_type()) {
    name = outer->name() + "_" + name;
  }
  const std::string& package = type.file()->package();
  // The leading :: starts the lookup at the global namespace. Without it, glue inside namespace x
  // could take x::a for the package a.
  return package.empty() ? "::" + name : "::" + Namespace(package) + "::" + name;
}

// Makes a C++ string literal, quotes included, that is plain ASCII whatever the input holds. The
// loop reads unsigned chars so that bytes from 0x80 up compare and print as positive numbers.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // A backslash, three digits and the terminator fill the five bytes. An octal escape ends
      // after three digits, so a digit that follows stays text: a newline before 7 becomes \0127
      // and reads back as a newline and 7.
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Number(double value) {
  char buffer[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same double.
  // That takes at most 24 characters, so the buffer suffices and ec needs no check.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  // Keeps a whole number a floating-point literal: 5 becomes 5.0, while 0.5 and 1e+20 already show
  // what they are.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// A message type named by full name in an option, or nullptr when unset.
const Descriptor* NamedType(const FileDescriptor& file, const std::string& full_name) {
  // Searches the pool that `file` was built in. A name that is not found there also gives nullptr,
  // which TypeRef and Includes both accept.
  return full_name.empty() ? nullptr : file.pool()->FindMessageTypeByName(full_name);
}

// Gives source text, not a pointer: &::a::B::default_instance() for message B of package a, or the
// word nullptr when there is no type.
std::string TypeRef(const Descriptor* type) {
  return type == nullptr ? "nullptr" : "&" + ClassName(*type) + "::default_instance()";
}

// Streaming on one side is enough. A unary method gets an interface slot, a handler and a
// MethodDesc entry; a stream gets only a StreamDesc entry.
bool IsStream(const MethodDescriptor& method) {
  return method.client_streaming() || method.server_streaming();
}

// The namespace block around the glue; none for a file without a package.
std::string OpenNamespace(const FileDescriptor& file) {
  return file.package().empty() ? "" : "\nnamespace " + Namespace(file.package()) + " {\n";
}
std::string CloseNamespace(const FileDescriptor& file) {
  return file.package().empty() ? "" : "\n}  // namespace " + Namespace(file.package()) + "\n";
}

std::string ServerName(const ServiceDescriptor& service) { return service.name() + "Server"; }
// The unary methods of `service` sorted by name: the slot order of the two
// server interfaces. The descriptor keeps the declaration order.
std::vector<const MethodDescriptor*> InterfaceSlots(const ServiceDescriptor& service) {
  std::vector<const MethodDescriptor*> slots;
  for (int m = 0; m < service.method_count(); ++m) {
    if (!IsStream(*service.method(m))) slots.push_back(service.method(m));
  }
  // Names are unique within a service, so the order is fully determined without a stable sort.
  // Methods declared Put, Get, Delete take the slots Delete, Get, Put, and reordering them in the
  // schema leaves the interfaces unchanged.
  std::sort(slots.begin(), slots.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
  return slots;
}

// Header, HandlerStub and MethodDescInit all take the name from here, so declaration, definition
// and reference agree. Method Get of service Echo gives _Echo_Get_Handler.
std::string HandlerName(const MethodDescriptor& method) {
  return "_" + method.service()->name() + "_" + method.name() + "_Handler";
}

// One designated initialiser line.
void Field(std::string& out, const std::string& name, const std::string& value) {
  // The value is pasted in as C++ source, so text has to pass through Quote first and doubles
  // through Number.
  out += "     ." + name + " = " + value + ",\n";
}

// Appends one element of the MethodDesc array. C++ wants designated initialisers in the order the
// members are declared, so the order of the Field calls here must follow rpc::MethodDesc.
void MethodDescInit(std::string& out, const MethodDescriptor& method) {
  const proto2::MethodOptions options = proto2::ReadOptions(method);
  const FileDescriptor& file = *method.file();
  int32_t bits = kMethodTokenBits;
  out += "    {.MethodName = " + Quote(method.name()) + ",\n";
  Field(out, "PackageName", Quote(file.package()));
  Field(out, "ArgumentType", TypeRef(method.input_type()));
  Field(out, "ResultType", TypeRef(method.output_type()));
  // From here on an option is written only if the schema sets it, mostly along with a bit in
  // `bits`. Presence is tested, not the value, so an option set explicitly to its default is still
  // recorded as set.
  if (options.has_legacy_stream_type()) {
    bits |= rpc::MDStreamType;
    Field(out, "StreamType", TypeRef(NamedType(file, options.legacy_stream_type())));
  }
  if (options.has_legacy_result_type()) {
    Field(out, "LegacyResponseType", TypeRef(NamedType(file, options.legacy_result_type())));
  }
  if (options.has_protocol()) {
    bits |= rpc::MDProtocol;
    // Enum options are written as quoted value names rather than numbers.
    Field(out, "Protocol", Quote(proto2::MethodOptions::Protocol_Name(options.protocol())));
  }
  if (options.has_deadline()) {
    bits |= rpc::MDDeadline;
    Field(out, "Deadline", Number(options.deadline()));
  }
  if (options.has_duplicate_suppression()) {
    bits |= rpc::MDDuplicateSuppression;
    Field(out, "DuplicateSuppression", options.duplicate_suppression() ? "true" : "false");
  }
  if (options.has_fail_fast()) {
    bits |= rpc::MDFailFast;
    Field(out, "FailFast", options.fail_fast() ? "true" : "false");
  }
  if (options.has_client_logging()) {
    bits |= rpc::MDClientLogging;
    Field(out, "ClientLogging", std::to_string(options.client_logging()));
  }
  if (options.has_server_logging()) {
    bits |= rpc::MDServerLogging;
    Field(out, "ServerLogging", std::to_string(options.server_logging()));
  }
  if (options.has_security_level()) {
    bits |= rpc::MDSecurityLevel;
    Field(out, "SecurityLevel", Quote(proto2::MethodOptions::SecurityLevel_Name(options.security_level())));
  }
  if (options.has_server_required_security_level()) {
    bits |= rpc::MDServerRequiredSecurityLevel;
    Field(out, "ServerRequiredSecurityLevel",
          Quote(proto2::MethodOptions::SecurityLevel_Name(options.server_required_security_level())));
  }
  if (options.has_response_format()) {
    bits |= rpc::MDResponseFormat;
    Field(out, "ResponseFormat", Quote(proto2::MethodOptions::Format_Name(options.response_format())));
  }
  if (options.has_request_format()) {
    bits |= rpc::MDRequestFormat;
    Field(out, "RequestFormat", Quote(proto2::MethodOptions::Format_Name(options.request_format())));
  }
  if (options.has_security_label()) {
    bits |= rpc::MDSecurityLabel;
    Field(out, "SecurityLabel", Quote(options.security_label()));
  }
  if (options.has_end_user_creds_requested()) {
    bits |= rpc::MDEndUserCredsRequested;
    Field(out, "EndUserCredsRequested", options.end_user_creds_requested() ? "true" : "false");
  }
  // The counts need no presence test: the accessors return the default for an unset option, and
  // kMethodTokenBits has already marked all four as present.
  Field(out, "LegacyClientInitialTokens", std::to_string(options.legacy_client_initial_tokens()));
  Field(out, "LegacyServerInitialTokens", std::to_string(options.legacy_server_initial_tokens()));
  Field(out, "ClientMaxTokens", std::to_string(options.client_max_tokens()));
  Field(out, "ServerMaxTokens", std::to_string(options.server_max_tokens()));
  // Has to come after the options above, since only now does `bits` hold all of their flags.
  Field(out, "OptionalFields", std::to_string(bits));
  // Refers to the function that HandlerStub defines, which the generated header declares, and
  // closes the element.
  out += "     .Handler = &" + HandlerName(method) + "},\n";
}

// The stream counterpart of MethodDescInit, with the StD bits and the member order of
// rpc::StreamDesc, which differs from that of MethodDesc. No handler is written, as streams have
// no generated stub.
void StreamDescInit(std::string& out, const MethodDescriptor& method) {
  const proto2::MethodOptions options = proto2::ReadOptions(method);
  const FileDescriptor& file = *method.file();
  int32_t bits = kStreamTokenBits;
  out += "    {.StreamName = " + Quote(method.name()) + ",\n";
  Field(out, "PackageName", Quote(file.package()));
  Field(out, "ClientMessageType", TypeRef(method.input_type()));
  Field(out, "ServerMessageType", TypeRef(method.output_type()));
  Field(out, "ClientInitialTokens", std::to_string(options.legacy_client_initial_tokens()));
  Field(out, "ServerInitialTokens", std::to_string(options.legacy_server_initial_tokens()));
  Field(out, "ClientMaxTokens", std::to_string(options.client_max_tokens()));
  Field(out, "ServerMaxTokens", std::to_string(options.server_max_tokens()));
  Field(out, "TokenUnit", Quote(proto2::MethodOptions::TokenUnit_Name(options.legacy_token_unit())));
  if (options.has_security_level()) {
    bits |= rpc::StDSecurityLevel;
    Field(out, "SecurityLevel", Quote(proto2::MethodOptions::SecurityLevel_Name(options.security_level())));
  }
  if (options.has_server_required_security_level()) {
    bits |= rpc::StDServerRequiredSecurityLevel;
    Field(out, "ServerRequiredSecurityLevel",
          Quote(proto2::MethodOptions::SecurityLevel_Name(options.server_required_security_level())));
  }
  if (options.has_security_label()) {
    bits |= rpc::StDSecurityLabel;
    Field(out, "SecurityLabel", Quote(options.security_label()));
  }
  if (options.has_client_logging()) {
    bits |= rpc::StDClientLogging;
    Field(out, "ClientLogging", std::to_string(options.client_logging()));
  }
  if (options.has_server_logging()) {
    bits |= rpc::StDServerLogging;
    Field(out, "ServerLogging", std::to_string(options.server_logging()));
  }
  if (options.has_deadline()) {
    bits |= rpc::StDDeadline;
    Field(out, "Deadline", Number(options.deadline()));
  }
  if (options.has_fail_fast()) {
    bits |= rpc::StDFailFast;
    Field(out, "FailFast", options.fail_fast() ? "true" : "false");
  }
  if (options.has_end_user_creds_requested()) {
    bits |= rpc::StDEndUserCredsRequested;
    Field(out, "EndUserCredsRequested", options.end_user_creds_requested() ? "true" : "false");
  }
  if (options.has_response_format()) {
    Field(out, "ResponseFormat", Quote(proto2::MethodOptions::Format_Name(options.response_format())));
  }
  if (options.has_request_format()) {
    Field(out, "RequestFormat", Quote(proto2::MethodOptions::Format_Name(options.request_format())));
  }
  if (options.has_legacy_result_type()) {
    bits |= rpc::StDLegacyResultType;
    // One option fills two members, both covered by the single StDLegacyResultType bit.
    const std::string type = TypeRef(NamedType(file, options.legacy_result_type()));
    Field(out, "LegacyResultType", type);
    Field(out, "LegacyMixedResultType", type);
  }
  if (options.has_legacy_stream_type()) {
    bits |= rpc::StDLegacyStreamType;
    Field(out, "LegacyStreamType", TypeRef(NamedType(file, options.legacy_stream_type())));
  }
  // Written last so that it carries each bit gathered above.
  out += "     .OptionalFields = " + std::to_string(bits) + "},\n";
}

// The schema headers of every message type the glue names.
std::set<std::string> Includes(const FileDescriptor& file) {
  // A set drops repeats and sorts the names, so the generated include list is the same from run to
  // run. The file's own header is there from the start, even if all its methods use imported
  // messages.
  std::set<std::string> headers = {BaseName(file.name()) + ".pb.h"};
  auto add = [&](const Descriptor* type) {
    // Takes the header from the file that defines the type: a message from common/types.proto adds
    // common/types.pb.h. An unset legacy type arrives as nullptr and adds nothing.
    if (type != nullptr) headers.insert(BaseName(type->file()->name()) + ".pb.h");
  };
  for (int s = 0; s < file.service_count(); ++s) {
    for (int m = 0; m < file.service(s)->method_count(); ++m) {
      const MethodDescriptor& method = *file.service(s)->method(m);
      const proto2::MethodOptions options = proto2::ReadOptions(method);
      add(method.input_type());
      add(method.output_type());
      // The legacy types count too, because the descriptors in the source file call their
      // default_instance().
      add(NamedType(file, options.legacy_stream_type()));
      add(NamedType(file, options.legacy_result_type()));
    }
  }
  return headers;
}

// Writes, for each service, the two abstract interfaces, the handler declarations, the extern
// descriptor and the registration function. The source file defines the last three; the interfaces
// are left for the service's implementer.
std::string Header(const FileDescriptor& file) {
  std::string out = "// Service glue of " + file.name() + ", written by protoc-gen-rillet.\n#pragma once\n\n";
  out += "#include \"core/context.h\"\n#include \"core/error.h\"\n#include \"core/result.h\"\n";
  out += "#include \"net/rpc/call.h\"\n#include \"net/rpc/registry/service_desc.h\"\n";
  for (const std::string& header : Includes(file)) out += "#include \"" + header + "\"\n";
  out += OpenNamespace(file);
  for (int s = 0; s < file.service_count(); ++s) {
    const ServiceDescriptor& service = *file.service(s);
    out += "\n// The implementation of " + service.full_name() + " for the RPC core: each operation fills\n";
    // Virtual inheritance lets one class implement both interfaces and still have a single
    // ServiceImplementation base. It also rules out a static_cast down from that base, which is
    // why the handler uses dynamic_cast.
    out += "// the response it is given.\nclass " + ServerName(service) +
           " : public virtual ::rpc::ServiceImplementation {\n public:\n";
    // Streams are left out of InterfaceSlots, so a service with streams only gets interfaces
    // without operations.
    for (const MethodDescriptor* slot : InterfaceSlots(service)) {
      const MethodDescriptor& method = *slot;
      out += "  virtual ::core::Error " + method.name() + "(const ::core::Context& ctx, const " +
             ClassName(*method.input_type()) + "& request, " + ClassName(*method.output_type()) +
             "* response) = 0;\n";
    }
    out += "};\n\n// The same service in request-response form.\nclass GRPC" + ServerName(service) +
           " : public virtual ::rpc::ServiceImplementation {\n public:\n";
    for (const MethodDescriptor* slot : InterfaceSlots(service)) {
      const MethodDescriptor& method = *slot;
      out += "  virtual ::core::Result<" + ClassName(*method.output_type()) + "> " + method.name() +
             "(const ::core::Context& ctx, const " + ClassName(*method.input_type()) + "& request) = 0;\n";
    }
    out += "};\n\n";
    for (int m = 0; m < service.method_count(); ++m) {
      const MethodDescriptor& method = *service.method(m);
      if (IsStream(method)) continue;
      // Declared in the package's namespace with external linkage; the definitions in Source must
      // stay outside its unnamed namespace to match.
      out += "::core::Error " + HandlerName(method) +
             "(::rpc::ServiceImplementation* srv, ::rpc::Call* call, ::google::protobuf::Message* msg);\n";
    }
    out += "\nextern ::rpc::ServiceDesc " + service.name() + "ServiceDesc;\n";
    out += "// Registers " + service.name() + "ServiceDesc under \"" + service.name() + "\" and \"" +
           service.full_name() + "\"; later calls do nothing.\nvoid Register" + service.name() +
           "ServiceDesc();\n";
  }
  out += CloseNamespace(file);
  return out;
}

// Writes the function the RPC core reaches through MethodDesc.Handler: it recovers the concrete
// request and server types, calls the operation and hands the response to the call.
void HandlerStub(std::string& out, const MethodDescriptor& method) {
  const std::string request = ClassName(*method.input_type());
  const std::string response = ClassName(*method.output_type());
  const ServiceDescriptor& service = *method.service();
  out += "\n::core::Error " + HandlerName(method) +
         "(::rpc::ServiceImplementation* srv, ::rpc::Call* call, ::google::protobuf::Message* msg) {\n";
  out += "  auto* request = dynamic_cast<" + request + "*>(msg);\n";
  // The generated code dereferences `request` further down without another check, so it counts on
  // RequestTypeFailure not returning. The same holds for `server` and ServerTypeFailure.
  out += "  if (request == nullptr) ::rpc::RequestTypeFailure(msg, " + request + "::descriptor());\n";
  out += "  auto response = std::make_unique<" + response + ">();\n";
  // Casts to the interface that fills a given response; the GRPC form is not tried here.
  out += "  auto* server = dynamic_cast<" + ServerName(service) + "*>(srv);\n";
  out += "  if (server == nullptr) ::rpc::ServerTypeFailure(srv, " +
         Quote(service.full_name() + "Server") + ");\n";
  out += "  ::core::Error err = server->" + method.name() +
         "(::rpc::Call::Context(call), *request, response.get());\n";
  // The response moves into the call only on success. On an error the stub's unique_ptr frees it
  // and PayValue is left untouched.
  out += "  if (err) return err;\n  call->PayValue = std::move(response);\n  return {};\n}\n";
}

// Writes the definitions in an order that lets each refer back: handler stubs, then the descriptor
// arrays, then the ServiceDesc that points to the arrays, then the registration function.
std::string Source(const FileDescriptor& file) {
  const std::string base = BaseName(file.name());
  std::string out = "// Service glue of " + file.name() + ", written by protoc-gen-rillet.\n";
  // Includes the generated header by the same base path that GenerateServiceGlue names it with, so
  // the two must change together.
  out += "#include \"" + base + ".rillet.h\"\n\n#include <memory>\n#include <typeinfo>\n#include <utility>\n\n";
  out += "#include \"net/rpc/registry/handler_failure.h\"\n#include \"net/rpc/registry/registry.h\"\n";
  out += "#include \"net/rpc/rpc_init.h\"\n";
  out += OpenNamespace(file);
  for (int s = 0; s < file.service_count(); ++s) {
    const ServiceDescriptor& service = *file.service(s);
    // Array elements are collected here while HandlerStub writes straight to `out`, since a
    // function definition cannot stand inside an array initialiser. Both follow declaration order,
    // unlike the interface slots.
    std::string methods, streams;
    for (int m = 0; m < service.method_count(); ++m) {
      const MethodDescriptor& method = *service.method(m);
      if (IsStream(method)) {
        StreamDescInit(streams, method);
      } else {
        HandlerStub(out, method);
        MethodDescInit(methods, method);
      }
    }
    const std::string prefix = "k" + service.name();
    out += "\nnamespace {\n";
    // An array is left out when it would have no elements, because C++ does not allow an empty
    // one. The .Methods and .Streams lines below repeat the same tests so that they never name a
    // missing array.
    if (!methods.empty()) out += "\n::rpc::MethodDesc " + prefix + "Methods[] = {\n" + methods + "};\n";
    if (!streams.empty()) out += "\n::rpc::StreamDesc " + prefix + "Streams[] = {\n" + streams + "};\n";
    out += "\n}  // namespace\n\n";
    const proto2::ServiceOptions options = proto2::ReadOptions(service);
    // The full name is always written, so its bit is always set; only the failure detection delay
    // depends on the schema.
    int32_t bits = rpc::SDFullName;
    if (options.has_failure_detection_delay()) bits |= rpc::SDFailureDetectionDelay;
    out += "::rpc::ServiceDesc " + service.name() + "ServiceDesc = {\n";
    out += "    .Filename = " + Quote(file.name()) + ",\n";
    out += "    .ServiceName = " + Quote(service.name()) + ",\n";
    // typeid records both interface types without needing an instance of either.
    out += "    .HandlerType = &typeid(" + ServerName(service) + "),\n";
    out += "    .GRPCHandlerType = &typeid(GRPC" + ServerName(service) + "),\n";
    out += "    .FullName = " + Quote(service.full_name()) + ",\n";
    // An unset delay is written as 0.0, and the missing SDFailureDetectionDelay bit is what tells
    // it from a delay set to zero.
    out += "    .FailureDetectionDelay = " +
           Number(options.has_failure_detection_delay() ? options.failure_detection_delay() : 0) + ",\n";
    if (!methods.empty()) out += "    .Methods = " + prefix + "Methods,\n";
    if (!streams.empty()) out += "    .Streams = " + prefix + "Streams,\n";
    out += "    .OptionalFields = " + std::to_string(bits) + ",\n};\n\n";
    out += "void Register" + service.name() + "ServiceDesc() {\n";
    // The generated function does its work in the initialiser of a static local, which C++ runs
    // once even if several threads call it together. InitRpc comes before the two registrations.
    out += "  static const bool registered = [] {\n";
    out += "    ::rpc::InitRpc();\n";
    // Both names lead to the same descriptor object: service Echo in package a.b is registered as
    // Echo and as a.b.Echo.
    out += "    ::rpc::RegisterServiceDesc(" + Quote(service.name()) + ", &" + service.name() + "ServiceDesc);\n";
    out += "    ::rpc::RegisterServiceDesc(" + Quote(service.full_name()) + ", &" + service.name() +
           "ServiceDesc);\n";
    // The cast to void keeps compilers from warning that `registered` is never used.
    out += "    return true;\n  }();\n  static_cast<void>(registered);\n}\n";
  }
  out += CloseNamespace(file);
  return out;
}

}  // namespace

// Builds both files as strings and writes nothing to disk; main collects them for the response.
// For a/b.proto they are a/b.rillet.h and a/b.rillet.cc.
std::vector<GeneratedFile> GenerateServiceGlue(const FileDescriptor& file) {
  // A schema file with messages only yields no output files, which is not an error.
  if (file.service_count() == 0) return {};
  const std::string base = BaseName(file.name());
  return {{base + ".rillet.h", Header(file)}, {base + ".rillet.cc", Source(file)}};
}

}  // namespace rillet
