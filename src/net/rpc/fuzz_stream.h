// For the fuzz targets of the readers of a peer's bytes: the fuzzer's input
// as the socket a connection reads from, handed out in pieces of at most
// `piece` bytes, then the end of input. Writes are taken whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "net/rpc/socket.h"

namespace rpc::fuzzing {

struct inputStream final : byteReader, byteWriteCloser {
  std::span<const uint8_t> rest;
  size_t piece = SIZE_MAX;

  std::pair<size_t, core::Error> Read(std::span<uint8_t> out) override {
    if (rest.empty()) return {0, netSocket::ErrEOF()};
    const size_t n = std::min({out.size(), rest.size(), piece});
    std::memcpy(out.data(), rest.data(), n);
    rest = rest.subspan(n);
    return {n, {}};
  }
  std::pair<size_t, core::Error> Write(std::span<const uint8_t> b) override { return {b.size(), {}}; }
  core::Error Close() override { return {}; }
};

}  // namespace rpc::fuzzing
