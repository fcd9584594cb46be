// The process's default table of debug-page handlers, by path. Components
// register their pages here during static initialisation; the program opens
// no listening socket, so nothing serves them. Tests call the handlers
// in-process with requests and responses of the types below.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace help {

// Writes a page as the response.
using PageHandler = std::function<void(std::string& response)>;

// A request as the pages read it: the query of its URL and its url-encoded
// form body, both as received (still escaped).
struct Request {
  std::string query;
  std::string form;

  // The first value of `key` in the form body, else in the query (decoded);
  // nullopt when the key is in neither.
  std::optional<std::string> FormValue(std::string_view key) const;
};

// What a page answers: status (200 unless set), headers and body.
struct Response {
  int status = 200;
  std::map<std::string, std::string, std::less<>> headers;
  std::string body;
};

// A page that reads its request and writes status and headers too.
using HTTPHandler = std::function<void(Response& response, const Request& request)>;

// Registers the handler of `path`; a second registration of one path is an
// unrecoverable failure.
void Handle(std::string path, PageHandler handler);
void Handle(std::string path, HTTPHandler handler);

// The handler of `path`, or an empty function.
PageHandler Handler(std::string_view path);
HTTPHandler HTTPHandlerOf(std::string_view path);

}  // namespace help
