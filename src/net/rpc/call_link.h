// A link from a server call's request trace to the trace of a client call
// made on its behalf: logged lazily into the server call's trace, it renders
// as a link to the client call's own trace on the request-trace page.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "stats/requestz/requestz.h"

namespace safehtml {
class Template;
}

namespace rpc {

struct callLink final : requestz::Payload, requestz::HTMLProducer {
  callLink(std::string title, uint64_t id) : Title(std::move(title)), ID(id) {}

  std::string Title;  // the client call's method name
  uint64_t ID = 0;    // the client call's ID

  // The title.
  std::string String() const override;
  // `<a href="/requestz?rid=ID&exp=1">Title</a>`, the title escaped; the
  // escaped text "error in rpc::callLink::HTML" when rendering fails.
  std::string HTML() const override;
};

namespace internal {
// The link rendered with `link`; the fixed error text when rendering fails.
std::string callLinkHTML(const safehtml::Template& link, const callLink& l);
}  // namespace internal

}  // namespace rpc
