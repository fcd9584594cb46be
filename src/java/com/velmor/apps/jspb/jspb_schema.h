// Registration of the options of the JavaScript message encoding (jspb).
#pragma once

namespace jspb {

// Registers jspb.proto.
void InitJspbSchema();

}  // namespace jspb
