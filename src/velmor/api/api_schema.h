// Registration of the API annotation schemas (package velmor.api).
#pragma once

namespace velmor::api {

void InitApiSchemas();

}  // namespace velmor::api
