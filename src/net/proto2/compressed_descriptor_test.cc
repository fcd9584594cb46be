// The compressed descriptor schema and the index paths of its types.
#include "net/proto2/compressed_descriptor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>
#include <vector>

#include <google/protobuf/descriptor.pb.h>

#include "net/proto2/proto/descriptor.pb.h"

namespace {

// Inflates in 4096-byte pieces until zlib reports something other than Z_OK. Truncated or corrupt
// input therefore ends the loop too, and yields an empty string instead of partial output.
std::string Gunzip(const std::string& data) {
  z_stream stream{};
  inflateInit2(&stream, 16 + MAX_WBITS);
  std::string out;
  char buffer[4096];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so only the bytes produced in this round are
    // appended.
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END ? out : "";
}

TEST(CompressedDescriptorTest, IsTheSchemaFileMadeOnceForAllThreads) {
  // Sized before the threads start: each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<const std::string*> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &proto2::CompressedDescriptorSchema(); });
  }
  for (auto& t : threads) t.join();
  // Compares addresses, not contents: equal text from two separate compressions would fail here.
  for (const std::string* s : seen) EXPECT_EQ(s, seen[0]);

  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(Gunzip(*seen[0])));
  EXPECT_EQ(file.name(), "net/proto2/proto/descriptor.proto");
  EXPECT_EQ(file.package(), "proto2");
  EXPECT_TRUE(file.dependency().empty());
}

TEST(CompressedDescriptorTest, IndexPathsOfMessagesAndEnums) {
  EXPECT_EQ(proto2::IndexPath(*proto2::FileDescriptorSet::descriptor()), std::vector<int>{0});
  EXPECT_EQ(proto2::IndexPath(*proto2::DescriptorProto::ReservedRange::descriptor()),
            (std::vector<int>{proto2::DescriptorProto::descriptor()->index(), 1}));
  EXPECT_EQ(proto2::IndexPath(*proto2::Edition_descriptor()), std::vector<int>{0});
  // The path is collected from the inside out and then reversed: the enum's index 0,
  // VisibilityFeature's 0, then FeatureSet's own index, which ends up first.
  EXPECT_EQ(proto2::IndexPath(*proto2::FeatureSet::VisibilityFeature::DefaultSymbolVisibility_descriptor()),
            (std::vector<int>{proto2::FeatureSet::descriptor()->index(), 0, 0}));
}

}  // namespace
