#pragma once

// The outbox as the watch's tests see it: the records appended so far, appends made to fail.

#include "fake_app.hpp"
#include "msg_outbox.hpp"

#include <string>
#include <vector>

namespace ombrix::test::outbox_probe {

// Gives the application its data folder (where the outbox lives).
void use_folder(platform::FakeApp& app, const std::string& dir);
std::vector<msg_outbox::OutboxMessage> records();
void fail_appends(bool on);

}  // namespace ombrix::test::outbox_probe
