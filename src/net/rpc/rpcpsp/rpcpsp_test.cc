// PSP client support without and with a registration.
#include "net/rpc/rpcpsp/rpcpsp.h"

#include <gtest/gtest.h>

namespace rpcpsp {
namespace {

// Stands in for a registered support, recording the descriptor it was asked about, so the test can
// follow a lookup from an empty slot through a working factory to a failing one.
class answeringSupport final : public ClientSupport {
 public:
  std::pair<bool, core::Error> HasPSPRoute(int fd) override {
    seen = fd;
    // Answers true along with the error, so the expected false proves that CheckPSPRoute drops the
    // answer.
    if (fd < 0) return {true, core::New("no such socket")};
    return {fd == 7, {}};
  }
  // Matches none of the descriptors tried, so a call that never arrived shows.
  int seen = -100;
};

TEST(RpcpspTest, WithoutAndWithARegistration) {
  InitRpcpsp();
  core::Result<std::shared_ptr<ClientSupport>> none = NewClientSupport();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "psp client support not registered");
  EXPECT_EQ(NewClientData(), nullptr);

  auto support = std::make_shared<answeringSupport>();
  clientSupportInitFunc() = [&]() -> core::Result<std::shared_ptr<ClientSupport>> {
    return std::shared_ptr<ClientSupport>(support);
  };
  std::unique_ptr<ClientData> data = NewClientData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->PSPVersion, 0);
  const struct {
    int fd;
    bool has;
    const char* err;
  } kCases[] = {{7, true, ""}, {8, false, ""}, {-1, false, "no such socket"}};
  for (const auto& c : kCases) {
    auto [has, err] = data->CheckPSPRoute(c.fd);
    EXPECT_EQ(support->seen, c.fd);
    EXPECT_EQ(has, c.has) << c.fd;
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.fd;
  }
  clientSupportInitFunc() = [] { return core::Result<std::shared_ptr<ClientSupport>>(core::New("cannot")); };
  EXPECT_EQ(NewClientData(), nullptr);
  // Empties the process-wide slot again for whatever runs next.
  clientSupportInitFunc() = nullptr;
}

}  // namespace
}  // namespace rpcpsp
