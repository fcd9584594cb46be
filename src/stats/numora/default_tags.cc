// Parsing numora_default_tags and declaring it with its two mode flags.
#include "stats/numora/default_tags.h"

#include <algorithm>
#include <optional>

#include "core/format.h"
#include "stats/numora/config.h"

namespace numora {
namespace {

// Turns the text of a command-line flag into a list of tags sorted by key, and registers it beside
// two boolean flags. Set parses into local variables and stores text and tags only at its end, so
// a refused text leaves the earlier value in place. The two flag pointers stay null until
// InitDefaultTagsFlags has run, so the accessors that dereference them must be called after it.
bool* replaceFlag = nullptr;
bool* insertIfNotPresentFlag = nullptr;

// The parts are views into the text and last only as long as its characters; Set copies what it
// keeps. A text without the separator, even an empty one, gives one part.
std::vector<std::string_view> cut(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

core::Error defaultTagsFlag::Set(std::string_view flagVal) {
  std::vector<Tag> tags;
  std::optional<Tag> criticality;  // "cidc" is held apart: the last one wins
  for (std::string_view piece : cut(flagVal, '|')) {
    const std::vector<std::string_view> pair = cut(piece, ':');
    // An empty flag value arrives here as one piece with one part, so it is accepted and clears
    // the tags.
    if (pair.size() != 2) continue;
    const auto& bad = badKeys();
    if (std::find(bad.begin(), bad.end(), pair[0]) != bad.end()) {
      return core::Errorf("-numora_default_tags: tag %s must not be set", pair[0]);
    }
    Tag tag{std::string(pair[0]), std::string(pair[1])};
    if (tag.Key == "cidc") {
      criticality = std::move(tag);
    } else {
      tags.push_back(std::move(tag));
    }
  }
  if (criticality) tags.push_back(std::move(*criticality));
  // The stable sort keeps equal keys in the order of the text: k:2|k:1 stays 2, then 1.
  std::stable_sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.Key < b.Key; });
  val_ = std::string(flagVal);
  tags_ = std::move(tags);
  return {};
}

defaultTagsFlag& defaultTags() {
  static auto* value = new defaultTagsFlag;
  return *value;
}

bool defaultTagsReplace() { return *replaceFlag; }
bool defaultTagsInsertIfNotPresent() { return *insertIfNotPresentFlag; }

namespace internal {

void InitDefaultTagsFlags() {
  flag::Var(defaultTags(), "numora_default_tags",
            "A set of tags added to all numora.Handles.  Has the form K1:V1|K2:V2|..., where Ki is a tag key and "
            "Vi is its value.");
  replaceFlag = &flag::Bool("numora_default_tags_replace", true,
                            "If true, default tags replace incoming tags with matching tag key rather than "
                            "appending values.\n\t\t Note: setting this to true overrides "
                            "numora_default_tags_insert_if_not_present.");
  insertIfNotPresentFlag = &flag::Bool("numora_default_tags_insert_if_not_present", false,
                                       "If true, each default tag is only inserted if there is no matching tag key "
                                       "in the incoming tags.");
}

}  // namespace internal
}  // namespace numora
