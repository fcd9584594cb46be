// The selection lists that need no cloud service, answered in line mode from a
// scripted standard input: each list's label and items in order, what a
// choice answers, and the text a list that ended without a choice fails with.
#include <gtest/gtest.h>

#include <functional>

#include "offline/customer_onboard/prendix/perm/prompt.h"
#include "offline/customer_onboard/prendix/terminal/test_stdio.h"

namespace perm {
namespace {

using Answer = core::Result<std::string>;

// Runs `prompt` with `input` as standard input; answers its result and
// standard output.
std::pair<Answer, std::string> WithInput(const std::string& input, const std::function<Answer()>& prompt) {
  Answer answer = core::New("not run");
  std::string out = terminal::WithStdio(input, [&] { answer = prompt(); });
  return {std::move(answer), std::move(out)};
}

// A list as line mode shows it: the label, then the items numbered from 1.
std::string Menu(const std::string& label, const std::vector<std::string>& items) {
  std::string menu = label + ":\n";
  for (size_t i = 0; i < items.size(); ++i) menu += "  " + std::to_string(i + 1) + ") " + items[i] + "\n";
  return menu;
}

// The delivery countries in byte order, as the list shows them.
const std::vector<std::string> kCountries = {
    "Australia", "Austria",   "Belgium",   "Bulgaria", "Canada",      "Croatia",        "Cyprus",       "Czechia",
    "Denmark",   "Estonia",   "Finland",   "France",   "Germany",     "Greece",         "Hungary",      "India",
    "Ireland",   "Italy",     "Japan",     "Latvia",   "Lithuania",   "Luxemborg",      "Malta",        "Netherlands",
    "Norway",    "Poland",    "Portugal",  "Romania",  "Singapore",   "Slovakia",       "Slovenia",     "Spain",
    "Sweden",    "Switzerland", "United Kingdom", "United States"};

// Each list: the label and items shown, the answer of the number typed, and
// the failure of a list whose input ended.
TEST(PromptListsTest, LabelItemsAnswerAndFailureOfEachList) {
  auto yes_no = []() -> Answer {
    auto yes = promptYesNo();
    if (!yes.ok()) return yes.error();
    return std::string(*yes ? "true" : "false");
  };
  auto buckets_velctl = doStdout().ScopedReplace(
      [](const std::string&, const std::vector<std::string>&) -> core::Result<std::string> {
        return std::string("us-central1\neurope-west1\n");
      });
  const std::vector<std::string> bucket_locations = {"us-central1", "europe-west1", "asia", "eu",
                                                     "us",          "asia1",        "eur4", "nam4"};
  struct Row {
    const char* name;
    std::function<Answer()> prompt;
    std::string before;  // printed before the list
    std::string label;
    std::vector<std::string> items;
    const char* typed;
    std::string answer;
    std::string failure;  // of the list when input ends
  };
  const Row rows[] = {
      {"yes or no, yes", yes_no, "", "Choose Yes or No", {"Yes", "No"}, "1", "true", "prompt failed ^D"},
      {"yes or no, no", yes_no, "", "Choose Yes or No", {"Yes", "No"}, "2", "false", "prompt failed ^D"},
      {"appliance family", promptApplianceType, "", "Choose the type of Appliance",
       {"Rezeza Appliance", "Rudire Appliance"}, "2", "Rudire Appliance", "prompt failed ^D"},
      {"key type", promptKeyType, "", "Choose Key Type",
       {"Velmor-managed encryption key", "Customer-managed encryption key (CMEK)"}, "2",
       "Customer-managed encryption key (CMEK)", "prompt for key type failed: ^D"},
      {"key-ring location", [] { return promptKMSLocations({"global", "us-east1", "asia1"}); }, "",
       "Choose Key Ring Location", {"global", "us-east1", "asia1"}, "3", "asia1", "prompt failed ^D"},
      {"key ring",
       [] { return promptRings(core::Context::Background(), Client{}, {"projects/p/locations/l/keyRings/b",
                                                                          "projects/p/locations/l/keyRings/a"}); },
       "", "Choose Key Ring", {"projects/p/locations/l/keyRings/b", "projects/p/locations/l/keyRings/a"}, "2",
       "projects/p/locations/l/keyRings/a", "prompt failed ^D"},
      {"bucket location", promptBucketLocations,
       "Please wait. Fetching the list of available locations, this can take a few seconds..\n",
       "Choose Cloud Storage Location", bucket_locations, "8", "nam4", "prompt failed ^D"},
      {"delivery country, the first", promptLocations, "", "Choose the delivery location", kCountries, "1", "AU",
       "locations prompt failed ^D"},
      {"delivery country, the misspelt one", promptLocations, "", "Choose the delivery location", kCountries, "22",
       "LU", "locations prompt failed ^D"},
      {"delivery country, the last", promptLocations, "", "Choose the delivery location", kCountries, "36", "US",
       "locations prompt failed ^D"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string menu = r.before + Menu(r.label, r.items);
    auto [answer, out] = WithInput(std::string(r.typed) + "\n", r.prompt);
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    EXPECT_EQ(*answer, r.answer);
    EXPECT_EQ(out, menu + "Enter a number: " + r.typed + "\n");
    auto [ended, ended_out] = WithInput("", r.prompt);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().Message(), r.failure);
    EXPECT_EQ(ended_out, menu + "Enter a number: \n");
  }
}

// The yes/no answer is yes for "Yes" alone; a country's code comes from the
// table, none for a name not in it.
TEST(PromptListsTest, WhatAScriptedChoiceAnswers) {
  struct Row {
    std::string chosen;
    bool yes;
    std::string code;
  };
  const Row rows[] = {{"Yes", true, ""},  {"No", false, ""},   {"yes", false, ""},
                      {"YES", false, ""}, {"", false, ""},     {"Yes ", false, ""},
                      {"Singapore", false, "SG"}, {"United Kingdom", false, "GB"}, {"Atlantis", false, ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.chosen);
    auto scripted = runPrompt().ScopedReplace(
        [&](selectIface&) -> core::Result<std::pair<int, std::string>> { return std::make_pair(0, r.chosen); });
    auto yes = promptYesNo();
    ASSERT_TRUE(yes.ok());
    EXPECT_EQ(*yes, r.yes);
    auto code = promptLocations();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, r.code);
  }
}

}  // namespace
}  // namespace perm
