// The document list of a PrivacyDocumentation, read and replaced whole: the
// privacy context's start-up defaults join the approvals of one processing
// purpose with these.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

namespace privacy::data_governance::attributes {

class PrivacyDocument;
class PrivacyDocumentation;

using PrivacyDocumentList = google::protobuf::RepeatedPtrField<PrivacyDocument>;

// The stored list itself, in order. A null record gives one shared empty list;
// a record whose list was never stored gives its own (empty) field.
const PrivacyDocumentList& GetDocument(const PrivacyDocumentation* documentation);

// Replaces the whole list with `documents` (an empty list empties the field).
// The record takes the elements over: move a list in to hand it over, or pass
// a copy to keep it. Nothing else of the record changes.
void SetDocument(PrivacyDocumentation& documentation, PrivacyDocumentList documents);

}  // namespace privacy::data_governance::attributes
