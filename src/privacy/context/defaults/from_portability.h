// The builder that makes the request attributes a parent process handed over
// (a portability record) the defaults of this process. The start-up hook calls
// it inside the holder's update, on the private copy.
#pragma once

namespace privacy::context {
class PrivacyContextDefaultConfig;
class PrivacyContextPortability;
enum PrivacyContextDefaultConfig_Source : int;
}  // namespace privacy::context

namespace privacycontextdefaults {

// Applies `portability` with `src` to `config` under the precedence rule of
// the data-protection builder, logging only the opening record; `source`
// becomes `src` only when something changed. The record's fields already hold
// rollout modes and finished hashes. Break-glass policies become exemptions
// without reasons; nothing is validated and the export queue is left alone.
// Takes no lock.
void setDefaultsFromPrivacyContextPortability(const privacy::context::PrivacyContextPortability& portability,
                                              privacy::context::PrivacyContextDefaultConfig_Source src,
                                              privacy::context::PrivacyContextDefaultConfig& config);

}  // namespace privacycontextdefaults
