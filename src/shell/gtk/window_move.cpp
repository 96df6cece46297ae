// Moving a window by a press on its page. The page asks for the move when it sees the press, but
// its request reaches us later, after a quick click's release as often as not; a window manager
// asked to move the window then would grab the pointer and wait for a release that has already
// happened, and the window would follow the pointer until the next click. So the request only
// arms the press the view saw, while its button is still down, and the move begins with the
// pointer's first motion past the drag threshold with the button held, as on a title bar of
// GTK's own. A click that does not move never reaches the window manager, so both presses of a
// double click reach the page. A release that still comes to the view after the move has begun
// (the window manager's grab came too late to take it) calls the move off again.

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "shell/gtk/gtk_app.h"

namespace lirra::shell::gtk {
namespace {

constexpr long kMoveResizeCancel = 11;  // _NET_WM_MOVERESIZE_CANCEL

unsigned button_mask(guint button) {
  return button >= 1 && button <= 5 ? static_cast<unsigned>(GDK_BUTTON1_MASK) << (button - 1) : 0;
}

bool window_manager_moves(GdkScreen* screen) {
  return GDK_IS_X11_SCREEN(screen) &&
         gdk_x11_screen_supports_net_wm_hint(screen,
                                             gdk_atom_intern_static_string("_NET_WM_MOVERESIZE"));
}

// GDK has no call for this; the message is the one its move request sends, with the direction
// that ends a move.
void cancel_window_manager_move(GtkWidget* widget, const HeldPress& press) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkScreen* screen = window != nullptr ? gdk_window_get_screen(window) : nullptr;
  if (screen == nullptr || !window_manager_moves(screen)) return;
  GdkDisplay* display = gdk_window_get_display(window);
  const int scale = gdk_window_get_scale_factor(window);
  XClientMessageEvent message{};
  message.type = ClientMessage;
  message.window = GDK_WINDOW_XID(window);
  message.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_MOVERESIZE");
  message.format = 32;
  message.data.l[0] = static_cast<long>(press.x_root * scale);
  message.data.l[1] = static_cast<long>(press.y_root * scale);
  message.data.l[2] = kMoveResizeCancel;
  message.data.l[3] = static_cast<long>(press.button);
  message.data.l[4] = 1;  // from an application
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  XSendEvent(xdisplay, GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), False,
             SubstructureRedirectMask | SubstructureNotifyMask,
             reinterpret_cast<XEvent*>(&message));
  XFlush(xdisplay);
}

// What the X server says now: the view's events may lag behind it.
bool button_down_now(GtkWidget* widget, const HeldPress& press) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr || press.device == nullptr) return false;
  GdkModifierType state{};
  gdk_window_get_device_position(window, press.device, nullptr, nullptr, &state);
  return (state & button_mask(press.button)) != 0;
}

// A window of the X server's own has no window manager to move it: it follows the pointer itself,
// keeping the spot it was taken by under it.
void follow_pointer(WindowCore& core, const HeldPress& press, const GdkEventMotion* event) {
  gtk_window_move(GTK_WINDOW(core.window),
                  press.window_x + static_cast<gint>(event->x_root - press.x_root),
                  press.window_y + static_cast<gint>(event->y_root - press.y_root));
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  if (core.window == nullptr) return GDK_EVENT_PROPAGATE;
  if (event->type == GDK_BUTTON_PRESS) {
    HeldPress press;
    press.button = event->button;
    press.x_root = event->x_root;
    press.y_root = event->y_root;
    press.device = gdk_event_get_device(reinterpret_cast<GdkEvent*>(event));
    core.held_press = press;
  } else if (core.held_press && core.held_press->button == event->button) {
    core.held_press->repeated = true;  // GDK's extra event for a double or triple click
  }
  return GDK_EVENT_PROPAGATE;  // the page has its press all the same
}

gboolean on_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  auto& press = core.held_press;
  if (core.window == nullptr || !press || !press->armed) return GDK_EVENT_PROPAGATE;
  if (press->moving) {
    // The button's implicit grab keeps the motion coming to the view while it is held.
    if (core.moves_itself) follow_pointer(core, *press, event);
    return GDK_EVENT_PROPAGATE;
  }
  if ((event->state & button_mask(press->button)) == 0) {
    press.reset();  // released where the view did not see it
    return GDK_EVENT_PROPAGATE;
  }
  if (!gtk_drag_check_threshold(view, static_cast<gint>(press->x_root),
                                static_cast<gint>(press->y_root), static_cast<gint>(event->x_root),
                                static_cast<gint>(event->y_root))) {
    return GDK_EVENT_PROPAGATE;
  }
  press->moving = true;
  if (core.moves_itself) {
    gtk_window_get_position(GTK_WINDOW(core.window), &press->window_x, &press->window_y);
    follow_pointer(core, *press, event);
    return GDK_EVENT_PROPAGATE;
  }
  // From where the press was, so that the window keeps the pointer at the spot it was taken by.
  gtk_window_begin_move_drag(GTK_WINDOW(core.window), static_cast<gint>(press->button),
                             static_cast<gint>(press->x_root), static_cast<gint>(press->y_root),
                             event->time);
  return GDK_EVENT_PROPAGATE;
}

gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  if (core.window == nullptr || !core.held_press || core.held_press->button != event->button) {
    return GDK_EVENT_PROPAGATE;
  }
  if (core.held_press->moving && !core.moves_itself) {
    cancel_window_manager_move(core.window, *core.held_press);
  }
  core.held_press.reset();
  return GDK_EVENT_PROPAGATE;
}

}  // namespace

void watch_presses(WindowCore& core) {
  GtkWidget* view = GTK_WIDGET(core.view);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), &core);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), &core);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_release), &core);
}

// A double click's second press is the page's toggle of maximise, not a move.
Result<> arm_move(WindowCore& core) {
  auto& press = core.held_press;
  if (!press || press->button != GDK_BUTTON_PRIMARY || press->repeated) {
    return fail("the window moves only while the primary button is held on it");
  }
  if (!button_down_now(core.window, *press)) {
    press.reset();
    return fail("the window moves only while the primary button is held on it");
  }
  press->armed = true;
  return {};
}

}  // namespace lirra::shell::gtk
