// The /tracez page: changes the normal sampling period for up to 600 seconds,
// and resets it. Its templates are parsed once, during static initialisation.
#include <charconv>

#include "base/help/handler_table.h"
#include "base/log/log.h"
#include "core/duration.h"
#include "core/format.h"
#include "perftools/tracing/trace/internal.h"
#include "perftools/tracing/trace/trace.h"
#include "perftools/tracing/unixtime/unixtime.h"
#include "webutil/safehtml/template.h"

namespace trace {
namespace {

// These bounds are applied to whatever duration parses, so an override has an end between one and
// 600 seconds away: "100ms" and "-5s" become 1s, "1h" becomes 600s. The form's "(max 600s)" text
// repeats the upper bound by hand and must change with it.
constexpr core::Duration kMinOverride = std::chrono::seconds(1);
constexpr core::Duration kMaxOverride = std::chrono::seconds(600);

struct tracezTemplates {
  std::shared_ptr<const safehtml::Template> page;
  std::shared_ptr<const safehtml::Template> error;
};

// The text is joined once, but its braces are evaluated at each rendering. An empty Expiration
// hides the whole override sentence, and defaultPeriod calls the function registered in
// templates().
std::string tracezText() {
  return std::string(R"(<html>
<head><title>Tracing Controls</title></head>
<body>
<h1>Short term Tracing Controls</h1>
<p>Temporary control over the sampling of this process's traces. See the
<a href=")") + std::string(kTracingDocumentationURL) + R"(">tracing documentation</a> and the
<a href="https://)" + std::string(kTraceViewerHost) + R"(/">trace viewer</a>.</p>
{{if .Expiration}}<p><i>Sampling chance currently changed to 1 out of {{.Period}} until {{.Expiration}}</i></p>{{end}}
<form action="/tracez" method="GET">
Duration: <input type="text" name="duration" value="30s"> (max 600s)<br>
Change sampling rate to 1/<input type="number" name="samplingperiod" value="{{defaultPeriod}}"><br>
<input type="submit" name="override" value="start">
<input type="submit" name="override" value="reset">
</form>
</body>
</html>
)";
}

// An unsigned decimal number, nothing else.
std::optional<uint64_t> parseUnsigned(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or leading space for an unsigned type and stops at the first
  // non-digit, so the end check is what rejects "12x". Overflow arrives in ec. "-3", "abc" and ""
  // all give nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

core::Error startOverride(const help::Request& request) {
  const std::string duration = request.FormValue("duration").value_or("");
  if (duration.empty()) return core::Errorf("must enter duration to override sampling period");
  core::Result<core::Duration> parsed = core::ParseDuration(duration);
  if (!parsed.ok()) return parsed.error();
  const core::Duration d = std::clamp(*parsed, kMinOverride, kMaxOverride);
  // The flag's period stands unless a usable number was entered; text that does not parse is not
  // reported as an error.
  uint64_t period = *flags().dravel_trace_period;
  if (const std::optional<uint64_t> asked = parseUnsigned(request.FormValue("samplingperiod").value_or(""))) {
    // The period is the N of "1 out of N", so zero is raised to 1, which samples at the highest
    // rate.
    period = *asked == 0 ? 1 : *asked;
  }
  // The end is stored as an absolute time, counted from the moment the request is handled.
  setInterval(period, core::Now() + d);
  return {};
}

// The page's two templates, parsed when the page is first shown (a failure
// ends the process).
const tracezTemplates& templates() {
  static const tracezTemplates* t = [] {
    safehtml::FuncMap funcs;
    // Reading the flag inside the function, not at parse time, lets the form's default follow
    // later changes of the flag.
    funcs["defaultPeriod"] = [](std::span<const safehtml::Value>) -> core::Result<safehtml::Value> {
      return safehtml::Value(std::to_string(*flags().dravel_trace_period));
    };
    core::Result<std::shared_ptr<const safehtml::Template>> tracez =
        safehtml::Template::Parse("tracez", tracezText(), std::move(funcs));
    if (!tracez.ok()) logging::Fatal(tracez.error());
    core::Result<std::shared_ptr<const safehtml::Template>> error =
        safehtml::Template::Parse("error", "<html>{{.}}</html>");
    if (!error.ok()) logging::Fatal(error.error());
    // The object is deliberately never deleted, so references handed out by templates() stay valid
    // until the process ends.
    return new tracezTemplates{*tracez, *error};
  }();
  return *t;
}

const std::shared_ptr<const safehtml::Template>& tracezTemplate() { return templates().page; }
const std::shared_ptr<const safehtml::Template>& errorTemplate() { return templates().error; }

}  // namespace

// Without an "override" parameter this is a plain page view and changes nothing. The words are
// matched exactly, in the lower case that the form's buttons send. A returned error means
// setInterval was not called.
core::Error applyOverrideRequest(const help::Request& request) {
  const std::string override = request.FormValue("override").value_or("");
  if (override.empty()) return {};
  if (override == "reset") {
    // Reset uses the flag's current value, not the period that was in force before the override.
    setInterval(*flags().dravel_trace_period, neverExpire);
    return {};
  }
  if (override == "start") return startOverride(request);
  return core::Errorf("unknown override request %s; only \"Start\" and \"Reset\" are supported", override);
}

void ZHandler(help::Response& response, const help::Request& request) {
  if (core::Error err = applyOverrideRequest(request)) {
    if (core::Error render = errorTemplate()->Execute(response.body, safehtml::Value(err.Message()))) {
      logging::Warningf("Couldn't render tracez: %v", render);
    }
    return;
  }
  // Read after the request has been applied, so the answer to a "start" already shows the new
  // override.
  const samplingInterval interval = getInterval();
  std::string expiration;
  // The string stays empty when there is no end or the time cannot be converted, and the template
  // then leaves the sentence out.
  if (interval.expiration != neverExpire) {
    const core::Result<unixtime::Nano> at = unixtime::ToNano(interval.expiration);
    if (at.ok()) expiration = at->String();
  }
  const safehtml::Value data(safehtml::Record{{"Period", std::to_string(interval.period)},
                                              {"Expiration", expiration}});
  if (core::Error err = tracezTemplate()->Execute(response.body, data)) {
    logging::Warningf("Couldn't render tracez: %v", err);
  }
}

}  // namespace trace
