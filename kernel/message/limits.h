// Limits of messages that no real message comes near.
#pragma once

#include <cstdint>

namespace dunax::msg {

// The largest message the library builds or accepts: header, template and
// data. A peer's request may describe far more data than its own size (a
// tag template repeated many times); replies to it are refused above this.
constexpr uint32_t kMaxMessageSize = 256u * 1024u * 1024u;

}  // namespace dunax::msg
