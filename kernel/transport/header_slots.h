// What the socket calls (socket_layer.cpp) take from the header slots
// (header_slots.cpp): bytes read in with a header before a read asks for
// them, and the forgetting of a socket's slot when it is closed. The
// slots' own interface (collecting headers, claims) is in socket_layer.h.
#pragma once

#include <cstdint>

namespace dunax::transport::sock {

// Takes, for this thread, up to n of the bytes kept for sock into dst (the
// bytes after a whole header, or all of a partial header's) and returns
// their count. *pos is the position taken (-1 when none held bytes of sock
// or another thread reads it); end_take(*pos) gives it back.
uint32_t take_kept(int32_t sock, uint8_t* dst, uint32_t n, int* pos) noexcept;
void end_take(int pos) noexcept;

// For read_body: up to n of the bytes kept after the header this thread
// claimed at pos, into dst; the message counts as taken out of the slot.
uint32_t take_claimed(int pos, uint8_t* dst, uint32_t n) noexcept;

// Empties sock's slot before sock is closed. False when another thread
// reads from sock: it has been shut down, and that thread closes it.
bool forget_socket(int32_t sock) noexcept;

}  // namespace dunax::transport::sock
