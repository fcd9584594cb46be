// Usage texts and help listings of a flag set: the flag lines, the full usage,
// the pattern help and the XML help.
#include <re2/re2.h>

#include <cstdio>

#include "base/flag/flag.h"
#include "base/flag/values.h"
#include "base/hooks/process_exit.h"
#include "core/format.h"
#include "core/utf8.h"

namespace flag {
namespace {

// Pattern help leaves with this status even when the listing succeeded.
constexpr int kHelpStatus = 2;
// Used when help is asked for without a pattern. It accepts the same packages as IsMainPackage in
// flag_set.cc.
constexpr std::string_view kMainPattern = R"(^main(\..+)?$)";

bool AllowedInXml(char32_t r) {
  // The gaps leave out most control characters, the surrogates D800 to DFFF, and FFFE and FFFF.
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// Character data with the escapes of the XML help.
void AppendXmlText(std::string& out, std::string_view text) {
  while (!text.empty()) {
    auto [r, width] = core::DecodeRune(text);
    // A width of 1 marks a byte that could not be decoded. A properly encoded U+FFFD takes three
    // bytes, so it is not mistaken for one.
    const bool invalid = r == core::kRuneError && width == 1;
    text.remove_prefix(width);
    switch (r) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        core::AppendUtf8(out, invalid || !AllowedInXml(r) ? core::kRuneError : r);
    }
  }
}

// The tag is written as it stands and just the text is escaped, so pass fixed element names here.
void AppendXmlElement(std::string& out, std::string_view tag, std::string_view text) {
  out += '<';
  out += tag;
  out += '>';
  AppendXmlText(out, text);
  out += "</";
  out += tag;
  out += '>';
}

}  // namespace

void FlagSet::printFlag(const Flag& f) const {
  // Strings are quoted so that blanks and empty defaults remain visible. Other kinds, such as
  // numbers and durations, print bare. The caller must have settled the flag first.
  if (dynamic_cast<const StringValue*>(f.value) != nullptr) {
    Write(core::Sprintf("  -%s=%q: %s\n", f.name, f.def_value, f.usage));
  } else {
    Write(core::Sprintf("  -%s=%s: %s\n", f.name, f.def_value, f.usage));
  }
}

void FlagSet::PrintDefaultsFiltered(const FlagFilter& filter) const {
  for (const auto& [name, f] : formal_) {
    if (f->hidden) continue;
    // An empty filter means the main component's flags here, whereas PrintDefaults takes an empty
    // filter to mean every visible flag.
    if (filter ? filter(*f) : f->important) printFlag(settled(*f));
  }
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : formal_) {
    if (f->hidden || (print_filter_ && !print_filter_(*f))) continue;
    printFlag(settled(*f));
  }
}

void FlagSet::defaultUsage() {
  Write(core::Sprintf("Usage of %s:\n", name_));
  PrintDefaults();
}

void FlagSet::usage() {
  // The process-wide set does not consult its Usage callback.
  if (this == &CommandLine()) {
    // The process-wide usage: the header and the flags of the print filter
    // (the main component's when there is none).
    Write(core::Sprintf("Usage of %s:\n", name_));
    PrintDefaultsFiltered(print_filter_);
    return;
  }
  if (Usage) {
    Usage();
  } else {
    defaultUsage();
  }
}

void FlagSet::help(const std::optional<std::string>& pattern) {
  // Quiet keeps RE2 from logging a bad pattern itself; the error is reported below in the set's
  // own output.
  const RE2 re(pattern ? *pattern : std::string(kMainPattern), RE2::Quiet);
  if (!re.ok()) {
    Write(core::Sprintf("flag: error in regular expression for -help: %v\n", re.error()));
    hooks::Exit(kHelpStatus);
  }
  const bool has_pattern = pattern.has_value();
  // Tried in this order: main component, name, declaring package, usage text. The first one is off
  // when a pattern was given. The others hold a reference to re, so they must not outlive this
  // call.
  const FlagFilter filters[] = {
      [has_pattern](const Flag& f) { return !has_pattern && f.important; },
      [&re](const Flag& f) { return RE2::PartialMatch(f.name, re); },
      [&re](const Flag& f) { return RE2::PartialMatch(f.import_path, re); },
      [&re](const Flag& f) { return RE2::PartialMatch(f.usage, re); },
  };
  const FlagFilter* chosen = nullptr;
  for (const FlagFilter& filter : filters) {
    for (const auto& [name, f] : formal_) {
      // One visible match is enough to choose a filter for the whole listing, and later filters
      // are not tried. A hidden flag does not count, so a pattern that fits nothing else reports
      // no match.
      if (!f->hidden && filter(*f)) {
        chosen = &filter;
        break;
      }
    }
    if (chosen != nullptr) break;
  }
  if (chosen == nullptr && has_pattern) {
    Write(core::Sprintf("flag: no flags match help pattern %q\n", *pattern));
  } else {
    // Passed through the member because usage() may run a caller's Usage callback, and
    // PrintDefaults reads the filter from there. With no pattern and no match the filter stays
    // empty.
    print_filter_ = chosen != nullptr ? *chosen : FlagFilter();
    usage();
    print_filter_ = nullptr;
  }
  hooks::Exit(kHelpStatus);
}

void FlagSet::helpXML() {
  std::string xml = "<AllFlags>";
  AppendXmlElement(xml, "program", name_);
  AppendXmlElement(xml, "usage", "");
  for (const auto& [name, f] : formal_) {
    if (f->hidden) continue;
    xml += "<flag>";
    AppendXmlElement(xml, "file", f->import_path);
    AppendXmlElement(xml, "name", f->name);
    AppendXmlElement(xml, "meaning", f->usage);
    // settled() comes first, so that a deferred default does not appear as an empty element.
    AppendXmlElement(xml, "default", settled(*f).def_value);
    AppendXmlElement(xml, "current", f->value->String());
    AppendXmlElement(xml, "type", f->value->TypeDescription().value_or(""));
    xml += "</flag>";
  }
  // The one raw line end the method adds. Line ends inside texts are escaped, so the document is a
  // single line.
  xml += "</AllFlags>\n";
  if (output_) {
    output_(xml);
  } else {
    // Without an output function the XML goes to stdout, unlike Write, which falls back to stderr.
    std::fwrite(xml.data(), 1, xml.size(), stdout);
  }
}

}  // namespace flag
