// Registration of the common calendar and address types (package velmor.type).
#pragma once

namespace velmor::type {

void InitTypeSchemas();

}  // namespace velmor::type
