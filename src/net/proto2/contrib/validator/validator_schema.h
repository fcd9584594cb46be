// Registration of the validation annotations schema.
#pragma once

namespace validator {

void InitValidatorSchema();

}  // namespace validator
