// Service-usage REST client: enabling an API in a project, and reading the
// operation record the service answers with.
#pragma once

#include "cloud/rest_client.h"

namespace cloud::serviceusage {

// The outcome an operation record reports: the service's error when the
// operation is done with one (its canonical code and message, read as the
// error of a refused request: "Error 400: <message>"); none when it is done
// without one or not yet done (nothing waits for it). A field set to null
// reads as one left out; a "done" or "error" of the wrong type is an error
// naming `what` (the answer) and the field.
core::Error ReadOperation(const Json& operation, std::string_view what);

class Service {
 public:
  static core::Result<Service> New(ClientOptions options = {});

  // POST projects/{project}/services/{api}:enable with an empty body; answers
  // the long-running operation record, which is not waited for. An operation
  // already done with an error is that error (ReadOperation).
  core::Result<Json> Enable(const core::Context& ctx, std::string_view project, std::string_view api) const;

  RestClient& rest() { return rest_; }

 private:
  explicit Service(RestClient rest) : rest_(std::move(rest)) {}
  RestClient rest_;
};

}  // namespace cloud::serviceusage
