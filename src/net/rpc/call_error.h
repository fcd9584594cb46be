// The error a call's `Err` gives when client error information is enabled:
// the failed method's name in front of the call's status.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "util/status/status.h"

namespace rpc {

class callError final : public core::ErrorRep,
                        public ::status::StatusCarrier,
                        public std::enable_shared_from_this<callError> {
 public:
  callError(std::string service, std::string method, ::status::Status st)
      : service(std::move(service)), method(std::move(method)), status(std::move(st)) {}

  // "/%s.%s: %v": service, method and the status.
  std::string Message() const override;
  const ::status::Status& Status() const { return status; }
  std::optional<::status::Status> CarriedStatus() const override { return status; }
  // The status library's comparison of this error with `target`: a callError
  // matches whatever its status matches.
  bool Is(const core::Error& target) const;

  const std::string service;
  const std::string method;
  const ::status::Status status;
};

}  // namespace rpc
