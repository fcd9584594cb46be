// The monitoring channel against a socket and limit files in a directory of
// the test's own.
#include "pellar/pellarletlib/userspacemonitor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "core/syserror.h"
#include "core/temp_dir.h"
#include "core/unique_fd.h"
#include "pellar/pellarletlib/migrationinfo.h"
#include "pellar/pellarletlib/userspace_monitor.pb.h"

namespace userspacemonitor {
namespace {

// Plays the node agent's side of the channel: Listen binds a datagram socket in a temporary
// directory and Receive takes one record from it, while limit files are written there directly.
// The tests send through OpenSocket and SendMessages and compare what arrives, or the errno when
// nobody can receive. Limits are created on a file already holding four bytes and then read again
// after the file changes. The last test checks the message schema alone.
class UserspaceMonitorTest : public ::testing::Test {
 protected:
  // A datagram socket bound at `name` in the test's directory, as the node
  // agent listens.
  core::UniqueFd Listen(const std::string& name) {
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = temp_.File(name);
    // Copies at most one byte less than the array holds, so the zeroed addr keeps its terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
    return fd;
  }
  std::string Receive(int fd) {
    char buf[4096];
    // The listening socket itself blocks, so without MSG_DONTWAIT the final check for an empty
    // queue would hang.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // An empty string means a failed receive as well as an empty datagram.
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

  core::TempDir temp_{"userspacemonitor_test"};
};

TEST_F(UserspaceMonitorTest, SocketIsNonBlockingDatagramAndSendsOneRecord) {
  core::Result<int> opened = OpenSocket();
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  // The caller owns the descriptor OpenSocket returns; from here it is closed with the wrapper.
  core::UniqueFd fd(*opened);
  int type = 0;
  socklen_t len = sizeof type;
  ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type, SOCK_DGRAM);
  EXPECT_NE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);

  core::UniqueFd agent = Listen("agent.socket");
  pellar::UserspaceData data;
  data.set_task_handle("3.myjob.alice.12345");
  // An Error is true when it holds a failure, so ASSERT_FALSE means the send succeeded.
  ASSERT_FALSE(SendMessages(fd.get(), data, temp_.File("agent.socket")));
  const std::string wire = Receive(agent.get());
  // Field 1 only: no payload field on the wire.
  EXPECT_EQ(wire, std::string("\x0a\x13") + "3.myjob.alice.12345");
  pellar::UserspaceData back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_FALSE(back.has_payload());

  // The length is given explicitly because the payload starts with a zero byte, which would end a
  // C string.
  data.set_payload(std::string("\x00\x01", 2));
  ASSERT_FALSE(SendMessages(fd.get(), data, temp_.File("agent.socket")));
  ASSERT_TRUE(back.ParseFromString(Receive(agent.get())));
  EXPECT_EQ(back.payload(), std::string("\x00\x01", 2));

  // Nobody listening: the system's error, nothing sent. A socket file whose
  // listener is gone refuses the connection.
  const std::string gone = temp_.File("gone.socket");
  { core::UniqueFd closed = Listen("gone.socket"); }
  // The longest path an address holds (with its terminating zero) is tried;
  // one byte more is refused before sending.
  auto pathOfLength = [&](size_t n) { return temp_.File(std::string(n - temp_.File("").size(), 'x')); };
  // pathOfLength pads the file name until the whole path has n bytes. At room - 1 the system is
  // asked and finds no such file (ENOENT); at room SendMessages answers ENAMETOOLONG itself.
  const size_t room = sizeof(sockaddr_un{}.sun_path);
  for (const auto& [path, err] : {std::pair{temp_.File("missing.socket"), ENOENT}, std::pair{gone, ECONNREFUSED},
                                  std::pair{pathOfLength(room - 1), ENOENT},
                                  std::pair{pathOfLength(room), ENAMETOOLONG}}) {
    const core::Error sent = SendMessages(fd.get(), data, path);
    ASSERT_TRUE(sent) << path;
    // The errno is compared through the typed error, so the wording of the message does not matter
    // here.
    const core::SysError* sys = core::As<core::SysError>(sent);
    ASSERT_NE(sys, nullptr) << sent.Message();
    EXPECT_EQ(sys->errnum(), err) << sent.Message();
  }
  // Both earlier records were already taken, so anything found now would come from one of the
  // failed sends.
  EXPECT_EQ(Receive(agent.get()), "");
}

TEST_F(UserspaceMonitorTest, LimitFollowsTheFileWithoutReopening) {
  const std::string path = temp_.File("prod_hostname_info");
  core::UniqueFd writer(::open(path.c_str(), O_RDWR | O_CREAT, 0644));
  const uint32_t zero = 0, five = 5;
  // The file needs its four bytes before CreateLimit, which refuses a shorter one.
  ASSERT_EQ(::pwrite(writer.get(), &zero, sizeof zero, 0), 4);
  core::Result<Limit> limit = CreateLimit(path);
  ASSERT_TRUE(limit.ok()) << limit.error().Message();
  EXPECT_EQ(limit->GetLimit(), 0u);
  // Overwritten in place, so the existing mapping shows the 5; CreateLimit is not called again.
  ASSERT_EQ(::pwrite(writer.get(), &five, sizeof five, 0), 4);
  EXPECT_EQ(limit->GetLimit(), 5u);
}

TEST_F(UserspaceMonitorTest, MissingAndShortLimitFilesAreRefused) {
  core::Result<Limit> missing = CreateLimit(temp_.File("absent"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + temp_.File("absent") + ": no such file or directory");

  // Two bytes, half of the word that has to be mapped.
  std::ofstream(temp_.File("short"), std::ios::binary) << std::string("\x05\x00", 2);
  core::Result<Limit> short_file = CreateLimit(temp_.File("short"));
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(short_file.error().Message(), "limit file " + temp_.File("short") + " holds 2 bytes, fewer than 4");
}

TEST(UserspaceMonitorSchemaTest, RegisteredWithBothFieldsOptional) {
  migrationinfo::InitMigrationInfo();
  const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("pellar.UserspaceData");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->file()->name(), "pellar/pellarletlib/userspace_monitor.proto");
  EXPECT_EQ(type->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  const std::pair<const char*, google::protobuf::FieldDescriptor::Type> fields[] = {
      {"task_handle", google::protobuf::FieldDescriptor::TYPE_STRING},
      {"payload", google::protobuf::FieldDescriptor::TYPE_BYTES}};
  ASSERT_EQ(type->field_count(), 2);
  // Array position gives the expected number, so task_handle is 1 and payload is 2.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(type->field(i)->name(), fields[i].first);
    EXPECT_EQ(type->field(i)->number(), i + 1);
    EXPECT_EQ(type->field(i)->type(), fields[i].second);
    // Presence lets a reader tell an unset field from an empty one, as has_payload does above.
    EXPECT_TRUE(type->field(i)->has_presence());
  }
}

}  // namespace
}  // namespace userspacemonitor
