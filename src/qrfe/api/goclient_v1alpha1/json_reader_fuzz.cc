// Fuzz target of the JSON reader: any input either reads into an Appliance
// (which then writes and reads back) or fails with an error, never a crash.
// The error-reply decoding of failed answers gets the same input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qrfe/api/goclient_v1alpha1/api_error.h"
#include "qrfe/api/goclient_v1alpha1/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  goclient_v1alpha1::Appliance appliance;
  if (!goclient_v1alpha1::UnmarshalJSON(text, appliance)) {
    auto written = appliance.MarshalJSON();
    if (!written.ok()) std::abort();
    goclient_v1alpha1::Appliance again;
    if (goclient_v1alpha1::UnmarshalJSON(*written, again)) std::abort();
  }
  goclient_v1alpha1::HttpResponse response;
  response.status = 400;
  response.body = std::string(text);
  (void)goclient_v1alpha1::CheckResponse(response).Message();
  return 0;
}
