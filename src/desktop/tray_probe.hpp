#pragma once
// Whether the desktop shows tray icons, asked when the window is about to go to the tray.
// Kept apart from the shell: Xlib's macros (None, Status, Bool) would clash with other headers.

namespace brindlex::desktop {

// A StatusNotifier host on the session bus, or on X11 an XEmbed tray (where the indicator
// falls back to a status icon). Main thread, with GTK initialised.
bool tray_available();

}  // namespace brindlex::desktop
