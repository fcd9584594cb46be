#include "privacy/data_governance/attributes/proto/privacy_documentation.h"

#include <utility>

#include "privacy/data_governance/attributes/proto/privacy_documentation.pb.h"

namespace privacy::data_governance::attributes {

const PrivacyDocumentList& GetDocument(const PrivacyDocumentation* documentation) {
  static const auto* empty = new PrivacyDocumentList();
  return documentation == nullptr ? *empty : documentation->document();
}

void SetDocument(PrivacyDocumentation& documentation, PrivacyDocumentList documents) {
  // Swapping hands the elements over without copying when both live on the
  // heap; the old elements go with `documents` when it is destroyed.
  documentation.mutable_document()->Swap(&documents);
}

}  // namespace privacy::data_governance::attributes
