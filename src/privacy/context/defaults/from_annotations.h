// The builder that applies a job's data-governance annotations (the overlay
// the cluster manager hands over in the job's technical labels) to the
// default configuration. The start-up hook calls it inside the holder's
// update, on the private copy.
#pragma once

namespace privacy::context {
class PrivacyContextDefaultConfig;
enum PrivacyContextDefaultConfig_Source : int;
}  // namespace privacy::context

namespace privacy::data_governance::attributes {
class ProcessingDefaultsAnnotationsOverlay;
}  // namespace privacy::data_governance::attributes

namespace privacycontextdefaults {

// Applies the process and data annotations of `overlay` with `src` to
// `config`, each attribute with its tag; `source` becomes `src` only when
// something changed. Unlike the other builders it has no precedence check:
// the hook runs it once, in its place among the sources. Values the
// configuration's closed enumerations do not declare are left out.
void setDefaultsFromAnnotations(const privacy::data_governance::attributes::ProcessingDefaultsAnnotationsOverlay& overlay,
                                privacy::context::PrivacyContextDefaultConfig_Source src,
                                privacy::context::PrivacyContextDefaultConfig& config);

}  // namespace privacycontextdefaults
