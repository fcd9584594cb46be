// Finding and reading the default credentials.
#include "cloud/default_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cloud/token_endpoint.h"
#include "core/format.h"
#include "core/unique_fd.h"

namespace cloud {
namespace {

using Json = nlohmann::json;

// Chooses where a run's access tokens come from and wraps that choice in one cached source. A
// configured path wins, then the per-user file under HOME if it exists; with neither, the metadata
// endpoint is used. A file is read whole, parsed as JSON and dispatched on its "type" to one of
// two kinds of source. Once a path is chosen, a failure to read or understand it ends the search
// with an error rather than falling back to the next choice.
bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The text field `name`, empty when absent or of another type (json.value
// would throw on another type).
std::string OptionalText(const Json& json, const char* name) {
  auto it = json.find(name);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The strict counterpart of OptionalText: absent, non-string and empty values all give the same
// error, which names the field but never shows its value.
core::Result<std::string> Field(const Json& json, const std::string& path, const char* name) {
  auto it = json.find(name);
  if (it == json.end() || !it->is_string() || it->get<std::string>().empty()) {
    return core::Errorf("credentials file %q lacks %q", path, name);
  }
  return it->get<std::string>();
}

}  // namespace

core::Result<std::string> ReadCredentialsFile(const std::string& path) {
  // Opened without blocking, so that a FIFO with no writer cannot hold the run
  // before it is refused as not a regular file.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return core::Errorf("reading credentials file %q: %s", path, std::strerror(errno));
  struct stat st {};
  // Checked on the open descriptor, not the path, so the file examined is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return core::Errorf("reading credentials file %q: %s", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return core::Errorf("credentials file %q is not a regular file", path);
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Errorf("reading credentials file %q: %s", path, std::strerror(errno));
    // End of file. An empty file gives empty text here and is refused later, when it does not
    // parse as an object.
    if (n == 0) return text;
    // Tested before appending and on bytes actually read, so a file that grows meanwhile is still
    // bounded. Exactly 1048576 bytes pass (64 full buffers of 16384); one more byte fails.
    if (text.size() + static_cast<size_t>(n) > kMaxCredentialsFileBytes) {
      return core::Errorf("credentials file %q is larger than %d bytes", path, kMaxCredentialsFileBytes);
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

core::Result<std::unique_ptr<TokenSource>> CredentialsFromText(std::string_view text, const std::string& path,
                                                               const Endpoints& endpoints,
                                                               const std::vector<std::string>& scopes,
                                                               std::shared_ptr<HttpTransport> transport) {
  // With exceptions off, malformed text yields a discarded value, for which is_object() is false,
  // so broken syntax and valid non-objects such as [] share one error.
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return core::Errorf("credentials file %q is not a JSON object", path);
  std::string type = OptionalText(json, "type");
  // The token endpoint is configuration, never the file's: a file cannot send
  // the key's assertion or the refresh token elsewhere.
  if (type == "service_account") {
    auto email = Field(json, path, "client_email");
    if (!email.ok()) return email.error();
    auto pem = Field(json, path, "private_key");
    if (!pem.ok()) return pem.error();
    ServiceAccountKey key{*email, *pem, OptionalText(json, "private_key_id")};
    return NewServiceAccountTokenSource(std::move(transport), endpoints.token, std::move(key), scopes);
  }
  if (type == "authorized_user") {
    RefreshCredentials credentials;
    // Pairs each JSON name with the member it fills. The first missing field in this order is
    // reported: a file lacking both client_secret and refresh_token names client_secret.
    for (auto [name, field] : {std::pair{"client_id", &RefreshCredentials::client_id},
                               std::pair{"client_secret", &RefreshCredentials::client_secret},
                               std::pair{"refresh_token", &RefreshCredentials::refresh_token}}) {
      auto value = Field(json, path, name);
      if (!value.ok()) return value.error();
      credentials.*field = *value;
    }
    // Unlike the service-account branch, this one does not pass the scopes on.
    return NewRefreshTokenSource(std::move(transport), endpoints.token, std::move(credentials));
  }
  return core::Errorf("credentials file %q has unsupported type %q", path, type);
}

std::string UserCredentialsPath(std::string_view home) {
  return std::string(home) + "/.config/velctl/application_default_credentials.json";
}

core::Result<std::shared_ptr<TokenSource>> FindDefaultCredentials(const Endpoints& endpoints,
                                                                  std::vector<std::string> scopes,
                                                                  std::shared_ptr<HttpTransport> transport) {
  if (scopes.empty()) scopes.emplace_back(kCloudPlatformScope);
  std::string path = endpoints.credentials_file;
  if (path.empty()) {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME is skipped, since it would otherwise give a path starting at the root
    // directory. A per-user file that stat cannot reach just leaves the path empty, whereas a
    // configured path is not tested here and fails in ReadCredentialsFile.
    if (home != nullptr && *home != '\0' && FileExists(UserCredentialsPath(home))) path = UserCredentialsPath(home);
  }
  std::unique_ptr<TokenSource> source;
  if (path.empty()) {
    source = NewMetadataTokenSource(std::move(transport), endpoints.metadata);
  } else {
    auto text = ReadCredentialsFile(path);
    if (!text.ok()) return text.error();
    auto from_file = CredentialsFromText(*text, path, endpoints, scopes, std::move(transport));
    if (!from_file.ok()) return from_file.error();
    source = std::move(*from_file);
  }
  return std::shared_ptr<TokenSource>(std::make_shared<CachedTokenSource>(std::move(source)));
}

}  // namespace cloud
