// The two summary texts, line by line.
#include "offline/customer_onboard/prendix/output/output.h"

#include "core/format.h"
#include "offline/external/base/log/log.h"

namespace output {
namespace {

// Appends each piece as one line (an empty piece is an empty line). Pieces
// may be values from outside (the order's fields, answers): their control
// characters are escaped, so each stays on its line.
class Lines {
 public:
  // The fixed headings pass through the same escaping as the values, and the newline is added only
  // afterwards. The line breaks in the text are therefore the ones written here: a session ID made
  // of S, a newline and 1 comes out as the single line S\n1.
  Lines& operator<<(std::string_view line) {
    core::AppendEscapedControls(text_, line);
    text_ += '\n';
    return *this;
  }
  // Moves the text out, so it must be the last call on the object.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// Gives the key's version path, not the path of the key itself. The test of res.Key comes before
// the read through it; with no key the result is empty, and the customer-managed heading is
// followed by an empty line.
std::string KeyPath(const perm::Flags& flags, const perm::Resources& res) {
  if (flags.UseVMEK || !res.Key) return "";
  return res.Key->VersionPath;
}

// Ends without an empty line, so each caller places its own separator after the block.
void Encryption(Lines& out, const perm::Flags& flags, const perm::Resources& res) {
  out << "Encryption:";
  if (flags.UseVMEK) {
    out << "Velmor-managed encryption key";
  } else {
    out << "Customer-managed encryption key (CMEK)" << ""
        << "Velmor Cloud Platform KMS Key Resource Name:" << KeyPath(flags, res);
  }
}

void Opening(Lines& out, std::string_view request_line, const perm::Flags& flags, std::string_view project_id) {
  out << "" << "" << "Cloud Setup is complete." << "" << "Next Steps.." << "" << request_line << ""
      << "Session ID:" << flags.SessionID << "" << "Velmor Cloud Platform Project ID:" << project_id << "";
}

std::string FormatOutputFA(const perm::Flags& flags, const perm::Resources& res, std::string_view project_id) {
  Lines out;
  Opening(out,
          "Please complete the form received in the email titled \"Prepare Permissions and Access for Velmor "
          "Rudire Appliance\" sent by the Velmor Tessaly team with the following information.",
          flags, project_id);
  Encryption(out, flags, res);
  // The line with a lone tab comes straight after the encryption block, before the separating
  // empty line. Lines leaves a tab unescaped, so it reaches the output as it is.
  out << "\t" << "" << "Velmor Cloud Storage Destination Bucket Name:" << res.Bucket << ""
      << "Velmor Cloud Storage Destination Object Bucket Prefix (optional):" << flags.ObjectPrefix << ""
      << "Appliance Service Account Name:" << res.ServiceAccount << ""
      << "Corvane Cluster Registration Service Account:" << res.CorvaneRegistrationSA;
  return out.Take();
}

std::string FormatOutputLA(const perm::Flags& flags, const perm::Resources& res, std::string_view project_id) {
  Lines out;
  Opening(out,
          "Please complete the form received in the email titled \"Velmor Rezeza Appliance Access Credentials\" "
          "sent by the Rezeza Appliance Team with the following information:",
          flags, project_id);
  Encryption(out, flags, res);
  // An export reads from the bucket; every other session writes to it.
  const bool source = flags.ExportSession;
  out << "" << (source ? "Velmor Cloud Storage Source Bucket Name:" : "Velmor Cloud Storage Destination Bucket Name:")
      << res.Bucket << ""
      << (source ? "Velmor Cloud Storage Source Object Bucket Prefix (optional):"
                 : "Velmor Cloud Storage Destination Object Bucket Prefix (optional):")
      << flags.ObjectPrefix;
  // For any other type the text ends at the prefix value, whose line is written even when the
  // prefix is empty.
  if (flags.ApplianceType == perm::kEnabled) {
    out << "" << "Online Transfer Service Account Name:" << res.ServiceAccount << ""
        << "Online Transfer P4SA Name:" << res.RVXPP4SA;
  }
  return out.Take();
}

}  // namespace

core::Result<std::string> FormatOutput(const perm::Flags& flags, const perm::Resources& res,
                                       std::string_view project_id) {
  // Only the type is recorded; the project, bucket and account names go into the returned text
  // alone.
  extlog::Info("Formatting output for display", {{"ApplianceType", flags.ApplianceType.String()}});
  if (flags.ApplianceType == perm::kRudire) return FormatOutputFA(flags, res, project_id);
  return FormatOutputLA(flags, res, project_id);
}

}  // namespace output
