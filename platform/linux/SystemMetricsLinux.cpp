#include "platform/SystemMetrics.h"

namespace platform {

// X11 has no application icon metric: window managers and panels scale the icon images a
// window offers to whatever they draw. 32 pixels is the size GTK gives the large icons of
// windows and drags, and what the client offers first.
int system_icon_size() {
    return 32;
}

}  // namespace platform
