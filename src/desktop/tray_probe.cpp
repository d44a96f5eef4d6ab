/*
 * Asks the session bus first, and looks for an owner of the X11 tray selection only when that
 * yields no yes. A missing bus or failed call just moves on to the next check.
 */
#include "desktop/tray_probe.hpp"

#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <string>

#include <fmt/format.h>

namespace brindlex::desktop {

bool tray_available() {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // Without auto-start the question cannot launch a watcher, and the 1000 ms limit bounds how
    // long the calling thread waits.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
      if (host) return true;
    }
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    // The selection is named per screen: screen 0 gives "_NET_SYSTEM_TRAY_S0".
    const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
    if (XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None) return true;
  }
  return false;
}

}  // namespace brindlex::desktop
