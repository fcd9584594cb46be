// Service-usage requests and their operation records.
#include "cloud/serviceusage.h"

#include "cloud/endpoints.h"
#include "cloud/request_path.h"
#include "cloud/service_error.h"
#include "core/format.h"
#include "util/status/status.h"

namespace cloud::serviceusage {
namespace {

core::Error Malformed(std::string_view what, std::string_view fault) {
  return status::Error(status::kInternal, core::Sprintf("%s has %s", what, fault));
}

// The field `name` of `object`, or null when it is absent or set to null: a
// null field reads as an unset one, as in the JSON form of the records.
const Json* SetField(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

core::Error ReadOperation(const Json& operation, std::string_view what) {
  if (!operation.is_object()) {
    return status::Error(status::kInternal, core::Sprintf("%s is not a JSON object", what));
  }
  bool done = false;
  if (const Json* it = SetField(operation, "done")) {
    if (!it->is_boolean()) return Malformed(what, "a \"done\" that is not true or false");
    done = it->get<bool>();
  }
  const Json* error = SetField(operation, "error");
  if (!done || error == nullptr) return core::Error();
  if (!error->is_object()) return Malformed(what, "an \"error\" that is not a JSON object");
  // The code is a canonical code; one that names none (or OK, which an error
  // cannot be) is an unknown error.
  status::Code code = status::kUnknown;
  if (const Json* it = SetField(*error, "code")) {
    if (!it->is_number_integer()) return Malformed(what, "an error whose \"code\" is not an integer");
    // Read as signed or unsigned, as the number came; only 1 to 16 name a code.
    const bool named = it->is_number_unsigned()
                           ? it->get<uint64_t>() > 0 && it->get<uint64_t>() <= uint64_t{status::kUnauthenticated}
                           : it->get<int64_t>() > status::kOk && it->get<int64_t>() <= status::kUnauthenticated;
    if (named) code = it->get<int64_t>();
  }
  std::string message;
  if (const Json* it = SetField(*error, "message")) {
    if (!it->is_string()) return Malformed(what, "an error whose \"message\" is not a text");
    message = it->get<std::string>();
  }
  // Without a message the error record itself is quoted, as an error answer's
  // body is.
  if (message.empty()) message = error->dump(-1, ' ', false, Json::error_handler_t::replace);
  return NewServiceError(code, HttpStatusForCode(code), std::move(message));
}

core::Result<Service> Service::New(ClientOptions options) {
  auto rest = RestClient::New(DefaultEndpoints().service_usage, std::move(options));
  if (!rest.ok()) return rest.error();
  return Service(std::move(*rest));
}

core::Result<Json> Service::Enable(const core::Context& ctx, std::string_view project, std::string_view api) const {
  auto path = ExpandPath("projects/{project}/services/{api}:enable", {project, api});
  if (!path.ok()) return path.error();
  const Json empty = Json::object();
  auto operation = rest_.Call(ctx, "POST", *path, &empty);
  if (!operation.ok()) return operation.error();
  if (core::Error failed = ReadOperation(*operation, "the API enable answer")) return failed;
  // Every operation record is named; an answer without a name is none.
  auto name = RequiredTextField(*operation, "name", "the API enable answer");
  if (!name.ok()) return name.error();
  return operation;
}

}  // namespace cloud::serviceusage
