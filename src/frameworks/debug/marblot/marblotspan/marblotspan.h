// The debug-log span: the Marblot companion of a trace span. This part holds
// its static initialisation: the flags that allow Marblot tracing and choose
// how a span treats a request extension already in a side channel, and the
// span's fixed error values, each one process-wide value compared by identity.
#pragma once

#include "core/error.h"

namespace marblotspan {

// "client adapter is not set or not initialized"
const core::Error& ErrorClientAdapterNotInitialized();
// "Marblot span is not enabled"
const core::Error& ErrorMarblotSpanNotEnabled();
// "MarblotEntry is nil"
const core::Error& ErrorMarblotEntryIsNil();
// "LogRPCMetadataParams is nil"
const core::Error& ErrorLogRPCMetadataParamsIsNil();

// Brings up the always-ignored expression and the processor-behaviour schema,
// then declares the two flags and makes the error values.
void InitMarblotspan();

}  // namespace marblotspan
