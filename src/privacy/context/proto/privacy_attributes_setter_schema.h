// Registration of the attribute setters (privacy.context.PrivacyAttributesSetter).
#pragma once

namespace privacy::context {

// Registers privacy_attributes_setter.proto.
void InitPrivacyAttributesSetterSchema();

}  // namespace privacy::context
