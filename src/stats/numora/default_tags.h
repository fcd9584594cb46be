// The value of the flag numora_default_tags: tags added to every handle, given
// as K1:V1|K2:V2|... on the command line.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag/flag.h"
#include "stats/numora/numora.h"

namespace numora {

class defaultTagsFlag final : public flag::Value {
 public:
  // Cuts the text at "|" and each piece at ":"; pieces without exactly two
  // parts are ignored. A reserved key refuses the whole text and keeps the
  // previous text and tags. The last "cidc" pair wins; the list is sorted by
  // key. A later use replaces the text and the tags.
  core::Error Set(std::string_view flagVal) override;
  std::string String() const override { return val_; }
  std::any Get() const override { return val_; }

  // The tags, sorted by key in byte order.
  const std::vector<Tag>& Tags() const { return tags_; }

 private:
  std::string val_;         // the text last accepted
  std::vector<Tag> tags_;
};

// The process-wide value of numora_default_tags.
defaultTagsFlag& defaultTags();
// numora_default_tags_replace and numora_default_tags_insert_if_not_present.
bool defaultTagsReplace();
bool defaultTagsInsertIfNotPresent();

}  // namespace numora
