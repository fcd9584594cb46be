// Registration of the logging options of IAM schemas (tech.iam).
#pragma once

namespace tech::iam {

// Registers logging.proto after the schema it imports.
void InitLoggingSchema();

}  // namespace tech::iam
