// Registration of the request context (ptoken.PRequestContext).
#pragma once

namespace ptoken {

// Registers request_context.proto after its eight imports.
void InitRequestContextSchema();

}  // namespace ptoken
