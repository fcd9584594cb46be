// Out-of-line destructors: one home for the interfaces' virtual tables.
#include "net/base/rawconn/rawconn.h"

namespace rawconn {

RawConn::~RawConn() = default;
Conn::~Conn() = default;

}  // namespace rawconn
