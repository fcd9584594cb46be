// Tables of debug-page handlers, by path, and the process's default table.
// Components register their pages in the default table during static
// initialisation; the program opens no listening socket, so nothing serves
// them. Tests call the handlers in-process with requests and responses of the
// types below.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace core {
struct FormatSpec;
}

namespace help {

// Writes a page as the response.
using PageHandler = std::function<void(std::string& response)>;

// A request as the pages and entry points read it: the query of its URL and
// its url-encoded form body, both as received (still escaped), the method,
// the path, the peer's address, the headers as received and the request's
// context.
struct Request {
  std::string query;
  std::string form;
  std::string method = "GET";
  std::string url = {};
  std::string remote_addr = {};  // "host:port"
  std::vector<std::pair<std::string, std::string>> headers = {};
  core::Context context = core::Context::Background();

  // The first value of `key` in the form body, else in the query (decoded);
  // nullopt when the key is in neither.
  std::optional<std::string> FormValue(std::string_view key) const;
  // The first value of the header `name` (without regard to case), or "".
  std::string Header(std::string_view name) const;
  // %+v: "{Method:GET URL:/x RemoteAddr:a:1 Header:map[Name:[value] ...]}",
  // with the values of credential headers (Authorization,
  // Proxy-Authorization, Cookie) shown as "REDACTED"; %v the same without
  // the field names.
  void Format(std::string& out, const core::FormatSpec& spec) const;
};

// What a page answers: status (200 unless set), headers and body.
struct Response {
  int status = 200;
  std::map<std::string, std::string, std::less<>> headers;
  std::string body;
};

// A page that reads its request and writes status and headers too.
using HTTPHandler = std::function<void(Response& response, const Request& request)>;

class HandlerTable {
 public:
  // Registers the handler of `pattern`; a second registration of one pattern
  // is an unrecoverable failure ("http: multiple registrations for <pattern>").
  void Handle(std::string pattern, HTTPHandler handler);
  void Handle(std::string pattern, PageHandler handler);
  // The handler of `pattern`, or an empty function.
  HTTPHandler HTTPHandlerOf(std::string_view pattern) const;
  PageHandler Handler(std::string_view pattern) const;

 private:
  friend std::vector<std::string> InternalRegisteredPatterns(const HandlerTable& table);

  mutable std::shared_mutex mu_;
  std::map<std::string, HTTPHandler, std::less<>> handlers_;
};

// The process's table.
HandlerTable& DefaultHandlers();

// The operations of the process's table.
void Handle(std::string path, PageHandler handler);
void Handle(std::string path, HTTPHandler handler);
PageHandler Handler(std::string_view path);
HTTPHandler HTTPHandlerOf(std::string_view path);

// The patterns registered on `table`, in ascending byte order, read under the
// table's read lock.
std::vector<std::string> InternalRegisteredPatterns(const HandlerTable& table);

}  // namespace help
