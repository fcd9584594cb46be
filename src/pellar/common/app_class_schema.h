// Registration of the application-class schema (pellar.AppClass).
#pragma once

namespace pellar {

// Registers app_class.proto.
void InitAppClassSchema();

}  // namespace pellar
