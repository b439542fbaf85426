// Computer use: no service call of its own (directives go through the relay area); the panel
// sends the two everyday actions, a capture and a click.
#include "devservice.hpp"

namespace ombrix::devservice {
namespace {

void install(DevService& dev) { dev.add_panel("computeruse.html"); }

}  // namespace

OMBRIX_DEV_AREA("computeruse", 25, install);

}  // namespace ombrix::devservice
