// The process's default table of debug-page handlers, by path. Components
// register their pages here during static initialisation; the program opens
// no listening socket, so nothing serves them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace help {

// Writes a page as the response.
using PageHandler = std::function<void(std::string& response)>;

// Registers the handler of `path`; a second registration of one path is an
// unrecoverable failure.
void Handle(std::string path, PageHandler handler);

// The handler of `path`, or an empty function.
PageHandler Handler(std::string_view path);

}  // namespace help
