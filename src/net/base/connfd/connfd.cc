// Finding the descriptor under a connection.
#include "net/base/connfd/connfd.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "core/format.h"

namespace connfd {
namespace {

// The type name of the object behind `conn`, as the error text shows it.
std::string typeName(const rawconn::Conn* conn) {
  if (conn == nullptr) return "<nil>";
  const char* mangled = typeid(*conn).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

// The formatter's %T names a static type; the type wanted here is the
// dynamic one, so it is put in place of the verb.
core::Error cannotObtain(const rawconn::Conn* conn) {
  std::string text = "cannot obtain fd from net.Conn of type %T";
  text.replace(text.find("%T"), 2, typeName(conn));
  return core::New(std::move(text));
}

}  // namespace

core::Result<rawconn::RawConn*> Wrapper::SyscallConn() { return cannotObtain(this); }

core::Error Apply(rawconn::Conn* conn, const std::function<core::Error(int fd)>& fn) {
  // Wrappers nest: follow them down to the connection that holds the socket.
  while (auto* wrapper = dynamic_cast<Wrapper*>(conn)) {
    rawconn::Conn* inner = wrapper->Inner();
    if (inner == nullptr) return cannotObtain(wrapper);
    conn = inner;
  }
  if (conn == nullptr) return cannotObtain(nullptr);
  core::Result<rawconn::RawConn*> raw = conn->SyscallConn();
  if (!raw.ok()) return raw.error();
  core::Error fn_err;
  if (core::Error err = (*raw)->Control([&](int fd) { fn_err = fn(fd); })) return err;
  return fn_err;
}

}  // namespace connfd
