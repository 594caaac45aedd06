#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/protocol/terminal_frame.h"

// Terminal frames over a blocking descriptor (pipe, socket). Every routine
// retries interrupted calls, continues after partial transfers, takes a read
// of zero bytes as the end of the stream, and gives up as soon as the
// optional stop flag is set (it is checked before each system call). Writes
// go through hx::writeAll.
namespace hx::terminal {

// True when all of `out` was read.
bool readAll(int fd, std::span<std::uint8_t> out, const volatile std::sig_atomic_t* stop = nullptr);

enum class FrameRead {
  frame,          // type and payload are filled in
  endOfStream,    // end of file, a read error or the stop flag; no partial frame is delivered
  protocolError,  // the header announced more than maxFramePayload bytes
};

FrameRead readFrame(int fd, std::uint8_t& type, std::span<std::uint8_t, maxFramePayload> payload,
                    std::uint32_t& length, const volatile std::sig_atomic_t* stop = nullptr);

// Reads what `from` has ready, up to `buffer`'s size, and sends it to `to` as
// one frame of `type`; false at the end of `from`, on an error or once stopped.
bool forwardAsFrame(int from, std::span<std::uint8_t> buffer, int to, FrameType type,
                    const volatile std::sig_atomic_t* stop = nullptr);

// Writes the header, then the payload; true when both went out whole.
bool sendFrame(int fd, std::uint8_t type, const void* payload, std::uint32_t length,
               const volatile std::sig_atomic_t* stop = nullptr);

}  // namespace hx::terminal
