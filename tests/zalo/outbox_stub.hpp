#pragma once

// A stand-in for the outbox inside the watch's tests: appends are recorded in memory and can be
// made to fail; the drain is a flag.

#include "msg_outbox.hpp"

#include <vector>

namespace ombrix::test::outbox_stub {

std::vector<msg_outbox::OutboxMessage> records();
void fail_appends(bool on);
int starts();
int stops();

}  // namespace ombrix::test::outbox_stub
