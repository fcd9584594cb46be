// Fuzz target of the credentials file reader: any bytes in a regular file are
// read (within the size limit) and turned into a token source or an error
// naming the file, never a crash or an exception. Nothing is sent.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/default_credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("credentials", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  auto text = cloud::ReadCredentialsFile(path);
  if (!text.ok()) return 0;
  if (*text != std::string_view(reinterpret_cast<const char*>(data), size)) std::abort();
  const cloud::Endpoints endpoints = cloud::Endpoints::FromEnvironment([](const char*) { return nullptr; });
  auto source = cloud::CredentialsFromText(*text, path, endpoints, {std::string(cloud::kCloudPlatformScope)},
                                           std::make_shared<cloud::HttpTransport>());
  if (!source.ok()) (void)source.error().Message();
  return 0;
}
