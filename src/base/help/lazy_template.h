// Lazy page templates: a debug page's template is parsed at its first use (at
// once in a test run, so a broken template fails the test).
#pragma once

#include <functional>
#include <memory>

#include "core/result.h"
#include "webutil/safehtml/template.h"

namespace help {

using TemplatePtr = std::shared_ptr<const safehtml::Template>;
using ParseFunction = std::function<core::Result<TemplatePtr>()>;
using TemplateAccessor = std::function<TemplatePtr()>;

// Wraps `parse` into an accessor that parses at most once and then returns the
// template; a failed parse gives a template rendering the failure. When
// TEST_SRCDIR is set the parse runs at once and a failure is unrecoverable.
TemplateAccessor InternalTemplate(ParseFunction parse);

}  // namespace help
