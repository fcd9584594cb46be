// The help index: the debug page "/helpz" listing the process's debug pages,
// one line of description each. Components add their pages during static
// initialisation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/replaceable.h"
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

// The "/helpz" handler: writes the index page as the response.
void ServeHelpz(std::string& response);

// Where the handler reports a page that failed to render: the process log's
// ERROR records. Until the process log is wired in, the default writes the
// platform's standard log line.
core::Replaceable<void(std::string_view text)>& ErrorRecordOp();

// Parses the page template, registers "/helpz" and adds its own entry.
void InitHelp();

}  // namespace help
