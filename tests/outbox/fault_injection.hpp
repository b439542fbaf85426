#pragma once

// Fault injection for the outbox's file operations: the test program's own rename(), write() and
// pwrite() stand in for the C library's, fail once when armed and otherwise pass through.

#include <atomic>
#include <cstddef>

namespace ombrix::msg_outbox::faults {

// The next rename fails with EIO.
extern std::atomic<bool> fail_next_rename;
// The next positioned write (how records leave the file in place) fails with EIO.
extern std::atomic<bool> fail_next_pwrite;
// The next write to a descriptor other than standard output and error writes `partial_write`
// bytes at most, then the following write fails with ENOSPC.
extern std::atomic<bool> fail_next_write;
extern std::atomic<std::size_t> partial_write;

}  // namespace ombrix::msg_outbox::faults
