// The interactive questions: one conversation on the terminal that fills the
// run's settings, confirming or completing an order placed in the console.
// A typed answer is one word; one that is refused (several words, an address
// or bucket name of the wrong form, an account that does not exist) is said
// to be, with why, and asked again.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "offline/customer_onboard/prendix/perm/client.h"
#include "offline/customer_onboard/prendix/perm/settings.h"

namespace perm {

// Reads the order named by the settings into them (InitFlags of the run).
using OrderReader = std::function<core::Error(Flags&)>;
// The run's checks of the settings filled so far; an error ends the
// conversation with it.
using SettingsCheck = std::function<core::Error(const Flags&)>;

// What the questions settled. `key_version_to_make`: the existing key chosen
// has no enabled version; ExistingKeyPath then names the key, and the
// resource step makes its version once every check has passed.
struct Answers {
  Flags flags;
  bool key_version_to_make = false;
};

// The conversation reads (the order, the lists, the accounts typed) and
// writes nothing. `check_known` runs once the session ID is known (from the
// order or typed), before the key's questions: what the order gave, and the
// session ID, are refused before more is asked. Null: no check.
core::Result<Answers> Interact(const core::Context& ctx, const Client& c, const std::string& project,
                               const std::string& env, Flags f, const OrderReader& read_order,
                               const SettingsCheck& check_known = nullptr);

// The steps of the conversation.
core::Result<std::string> interactApplianceResource(Flags& f, const std::string& project, const std::string& env);
core::Error interactKey(const core::Context& ctx, const Client& c, Flags& f, const std::string& project,
                        bool& key_version_to_make);
// Whether a key was chosen: false when a location held no suitable key and
// the customer, asked again whether to use an existing key, said No.
core::Result<bool> interactExistingKey(const core::Context& ctx, const Client& c, Flags& f, const std::string& project,
                                       bool& key_version_to_make);
core::Error interactBucket(const core::Context& ctx, const Client& c, Flags& f, const std::string& project);
core::Error interactApplianceType(Flags& f);
core::Error interactCustomerSA(const core::Context& ctx, const Client& c, Flags& f, const std::string& project);
core::Error interactCorvaneSA(const core::Context& ctx, const Client& c, Flags& f, const std::string& project);

}  // namespace perm
