// The help index: the debug page "/helpz" listing the process's debug pages,
// one line of description each. Components add their pages during static
// initialisation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "webutil/safehtml/value.h"

namespace help {

struct Entry {
  std::string URL;      // the page's path, with an optional query
  safehtml::Value Doc;  // its description
};

// Adds an entry; the index stays sorted by URL in byte order.
void Add(std::string url, safehtml::Value doc);

// A copy of the index, in order.
std::vector<Entry> Entries();

// The "/helpz" handler: writes the index page as the response. A page that
// fails to render is reported as an ERROR record of the process log.
void ServeHelpz(std::string& response);

// Parses the page template, registers "/helpz" and adds its own entry.
void InitHelp();

}  // namespace help
