// Declaration of the setup command's flags.
#include "offline/customer_onboard/prendix/setup/tool_flags.h"

#include <utility>

#include "base/flag/flag.h"
#include "core/component.h"
#include "core/env.h"

namespace prendix {
namespace {

// Base addresses of the appliance ordering API; each may be replaced by the
// deployment through PRENDIX_APPLIANCE_<ENV>_ENDPOINT, or all of them through
// PRENDIX_APPLIANCE_ENDPOINT (tests and the demo point them at the local
// stand-in).
struct EnvRow {
  // The lookup key. EnvToAddr compares it by content and case, so "Prod" or an empty name matches
  // no row.
  const char* env;
  // Read at each lookup, not at startup, and it takes precedence over the variable shared by all
  // environments.
  const char* variable;
  // Used only when neither variable holds a non-empty value.
  const char* address;
};
// ApplianceAccountProject keeps its own list of the same three names, and the usage text of --env
// spells them out too. A new environment has to be added in all three places, or it gets an
// address here but an empty project there.
constexpr EnvRow kEnvToAddr[] = {
    {"dev", "PRENDIX_APPLIANCE_DEV_ENDPOINT", "https://dev-rezezaappliance.sandbox.velmorapis.com/v1alpha1"},
    {"staging", "PRENDIX_APPLIANCE_STAGING_ENDPOINT",
     "https://staging-rezezaappliance.sandbox.velmorapis.com/v1alpha1"},
    {"prod", "PRENDIX_APPLIANCE_PROD_ENDPOINT", "https://rezezaappliance.velmorapis.com/v1alpha1"},
};

// Binds each flag to a field of `f`. Parsing happens after this returns and stores its values
// through those bindings, so `f` has to outlive it; the object from Flags() does. The defaults
// passed here repeat the member initializers of ToolFlags, and the two must be changed together,
// since code that reads the struct before the flags are declared sees the initializers.
void Declare(ToolFlags& f) {
  // Declared as the main component: these are the tool's own flags.
  const flag::Origin main("main", "main.init");
  // On by default, so by its usage text a run driven by flags has to pass --interactive_mode=false
  // for the others to count.
  flag::BoolVar(f.interactive_mode, "interactive_mode", true,
                "Set this to true to enable interactive mode which prompts for input and ignores any other provided "
                "flags.",
                main);
  flag::StringVar(f.appliance_name, "appliance_name", "",
                  "The full resource name for the appliance. Format: "
                  "`projects/<project_id>/locations/<location>/appliances/<appliance_id>`",
                  main);
  flag::StringVar(f.session_id, "session_id", "",
                  "The session ID for session. The session ID is unique for a session and is shared separately by "
                  "the Appliance support team. This flag is ignored if the appliance_name is provided.",
                  main);
  flag::StringVar(f.existing_bucket_name, "existing_bucket_name", "",
                  "Name of the existing destination bucket where data will arrive. In case the appliance_name is "
                  "provided then the value of this flag is used instead of the bucket selected during ordering.",
                  main);
  // The string_view is turned into a std::string because a literal and a string_view have no
  // common operator+. With a std::string in the middle, the whole usage text concatenates from
  // left to right.
  flag::StringVar(f.create_bucket_name, "create_bucket_name", "",
                  "Desired name for the new Cloud Storage bucket where the data will arrive. Refer " +
                      std::string(kBucketNamingDoc) +
                      " for bucket naming requirements. In case the appliance_name is provided then the value of "
                      "this flag is used instead of the bucket selected during ordering.",
                  main);
  flag::StringVar(f.create_bucket_loc, "create_bucket_loc", "US",
                  "Desired location for the new Cloud Storage bucket. Refer " + std::string(kBucketLocationDoc) +
                      " for bucket location. In case the appliance_name is provided then the value of this flag is "
                      "used instead of the bucket selected during ordering.",
                  main);
  flag::StringVar(f.object_prefix, "object_prefix", "",
                  "The object prefix is added to the object's destination name in Cloud Storage. In case the "
                  "appliance_name is provided then the value of this flag is used instead of the object prefix "
                  "selected during ordering.",
                  main);
  // This flag, create_new_cmek and use_vmek are declared independently of each other. Nothing at
  // this point rejects a command line that sets more than one of them.
  flag::StringVar(f.existing_key_path, "existing_key_path", "",
                  "Resource ID of a existing KMS key along with the version. Example: "
                  "projects/my-project/locations/us-east1/keyRings/my-key-ring/cryptoKeys/my-key/"
                  "cryptoKeyVersions/123. In case the appliance_name is provided then the value of this flag is used "
                  "instead of the encryption key selected during ordering.",
                  main);
  flag::BoolVar(f.create_new_cmek, "create_new_cmek", false,
                "Set this to true to create a new Customer Managed Encryption Key(CMEK). In case the appliance_name "
                "is provided then the value of this flag is used instead of the encryption key selected during "
                "ordering.",
                main);
  flag::StringVar(f.create_kms_loc, "create_kms_loc", "global",
                  "Desired location for the new Velmor Cloud KMS key. In case the appliance_name is provided then "
                  "the value of this flag is used instead of the encryption key selected during ordering.",
                  main);
  flag::BoolVar(f.use_vmek, "use_vmek", false,
                "Set this to true to use a Velmor Managed Encryption Key (VMEK). In case the appliance_name is "
                "provided then the value of this flag is used instead of the encryption key selected during "
                "ordering.",
                main);
  flag::StringVar(f.appliance_type, "appliance_type", "online",
                  "The type of the appliance ordered. Possible values: offline, online, edge. This flag is ignored if "
                  "the appliance_name is provided (offline still sets up an order with enabled connectivity without "
                  "online transfer).",
                  main);
  flag::StringVar(f.existing_customer_sa, "existing_customer_sa", "",
                  "Email of the existing service account you would like to use for online transfer. Ignore this in "
                  "case you want to create a new service account.",
                  main);
  flag::StringVar(f.sa_project, "sa_project", "",
                  "Only override this value when you need to change the project where the Appliance service account "
                  "is defined. Ignore otherwise",
                  main);
  flag::StringVar(f.tenant_rvxp_p4sa, "tenant_rvxp_p4sa", "",
                  "RVXP P4SA. This is a service account created for the tenant project and is shared separately by "
                  "the Appliance support team.",
                  main);
  flag::StringVar(f.existing_corvane_sa, "existing_corvane_sa", "",
                  "Email of the existing service account you would like to use for Corvane cluster registration. "
                  "Ignore this in case you want to create a new service account.",
                  main);
  // Any text is accepted here. A wrong name shows up only later, as no value from EnvToAddr and as
  // an empty string from ApplianceAccountProject.
  flag::StringVar(f.env, "env", "prod", "Environment where the Appliance resource exists(dev/staging/prod)", main);
  flag::BoolVar(f.export_session, "export_session", false, "Set this to true if it's an export session", main);
}

}  // namespace

// The object is created on the first call, which the language makes thread-safe for a local
// static. Later calls return the same object, so a reference may be kept for the life of the
// process. Access to the fields themselves is not synchronized.
ToolFlags& Flags() {
  static ToolFlags* flags = new ToolFlags;  // read by exit-time code too: never destroyed
  return *flags;
}

void InitToolFlags() {
  PRENDIX_COMPONENT_INIT("offline/customer_onboard/prendix/setup") {
    // The flag package is initialized before Declare puts flags on it; keep this order.
    flag::InitFlag();
    Declare(Flags());
  };
}

// Finds the row for `env`, then picks the first non-empty source. For example, with "dev", the dev
// variable unset and the shared one set to "base//", the loop takes "base//" and the trimming
// returns "base".
std::optional<std::string> EnvToAddr(std::string_view env) {
  for (const EnvRow& row : kEnvToAddr) {
    if (env != row.env) continue;
    // The environment's own variable, then the one that serves every
    // environment (the local stand-in), then the built-in address.
    std::string address = row.address;
    // Order is precedence: the specific variable comes first, so one environment can be redirected
    // differently while the shared variable covers the rest.
    for (const char* variable : {row.variable, "PRENDIX_APPLIANCE_ENDPOINT"}) {
      // A variable set to an empty string counts as unset, and the search goes on to the next
      // source.
      if (std::string value = core::Getenv(variable); !value.empty()) {
        address = std::move(value);
        break;
      }
    }
    while (!address.empty() && address.back() == '/') address.pop_back();
    // The trimming applies to overrides as well as built-in addresses. A value made only of
    // slashes ends up empty, so a returned value proves that the name is known, not that the
    // address has text.
    return address;
  }
  // Reached only for an unknown name; the override variables are not consulted then, not even the
  // shared one.
  return std::nullopt;
}

// A given `sa_project` wins before `env` is looked at, so it works with an unknown environment
// name too. It is returned as is, with no check of its form.
std::string ApplianceAccountProject(std::string_view sa_project, std::string_view env) {
  if (!sa_project.empty()) return std::string(sa_project);
  if (env == "dev") return "tavikoplayground";
  if (env == "staging") return "taviko-staging";
  if (env == "prod") return "rezeza-appliance-taviko";
  // Unlike EnvToAddr, an unknown environment gives an empty string rather than an empty optional,
  // so callers have to test for emptiness.
  return "";
}

}  // namespace prendix
