// For tests of the default configuration's readers and users: publishes a
// record written in its text form as the process's configuration.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "privacy/context/defaults/config_holder.h"
#include "privacy/context/merge/text_testing.h"
#include "privacy/context/proto/privacy_context_config.pb.h"

namespace publish_testing {

inline void Publish(const std::string& text) {
  ASSERT_TRUE(privacycontextdefaults::defaultCfg
                  .update([&](privacy::context::PrivacyContextDefaultConfig& cfg) {
                    cfg = text_testing::FromText<privacy::context::PrivacyContextDefaultConfig>(text);
                    return status::Status();
                  })
                  .ok());
}

}  // namespace publish_testing
