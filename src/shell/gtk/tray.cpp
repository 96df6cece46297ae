// GtkStatusIcon and gtk_menu_popup are deprecated in GTK 3 without a replacement on X11 for an
// icon that reports its own clicks; this file is where the program uses them.
#define GDK_DISABLE_DEPRECATION_WARNINGS

#include "shell/gtk/tray.h"

#include <utility>
#include <vector>

#include "shell/gtk/activation.h"
#include "shell/gtk/status_notifier.h"

namespace lirra::shell::gtk {
namespace {

GtkWidget* new_item_widget(const MenuItem& item) {
  switch (item.kind) {
    case MenuItem::Kind::Separator:
      return gtk_separator_menu_item_new();
    case MenuItem::Kind::Check: {
      GtkWidget* widget = gtk_check_menu_item_new_with_label(item.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      return widget;
    }
    case MenuItem::Kind::Normal:
      break;
  }
  return gtk_menu_item_new_with_label(item.text.c_str());
}

// A shown menu of `menu`'s items; `connect` hooks up each item that can be chosen.
GtkWidget* new_menu(const Menu& menu,
                    const std::function<void(const MenuItem&, GtkWidget*)>& connect) {
  GtkWidget* widget_menu = gtk_menu_new();
  for (const MenuItem& entry : menu.items) {
    GtkWidget* widget = new_item_widget(entry);
    gtk_widget_set_sensitive(widget, entry.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(widget_menu), widget);
    if (entry.kind != MenuItem::Kind::Separator) connect(entry, widget);
  }
  gtk_widget_show_all(widget_menu);
  return widget_menu;
}

// The XEmbed icon's own events go to `on_icon_event` as GTK reports them; the item's
// activation is the left button's release.
TrayIconEvent left_release() {
  TrayIconEvent event;
  event.kind = TrayIconEvent::Kind::Click;
  event.button = TrayIconEvent::Button::Left;
  event.state = TrayIconEvent::ButtonState::Up;
  return event;
}

// The tray's one menu and its icon: a StatusNotifierItem while a watcher has it, else the
// XEmbed icon of a GtkStatusIcon; never both.
class Tray final : public GtkTray {
 public:
  Tray(App& app, TraySpec tray_spec, GObjectPtr<GdkPixbuf> picture)
      : app_(app), spec_(std::move(tray_spec)), picture_(std::move(picture)) {
    build_menu();
  }

  ~Tray() override {
    item_.reset();
    drop_status_icon();
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Puts the tray on the session bus `bus` (null: there is none) or, where no watcher is there
  // to take it, into the XEmbed tray.
  void start(GDBusConnection* bus, const TrayOptions& options) {
    if (bus != nullptr) {
      auto item = StatusNotifierItem::create(bus, item_content(options), item_events(),
                                             options.watcher_patience);
      if (item) {
        item_ = std::move(item).value();
      } else {
        g_message("%s", item.error().c_str());
      }
    }
    // With a watcher there the item is on its way: the XEmbed icon would only flash.
    if (!item_ || !watcher_present(bus)) show_status_icon();
  }

  Result<> set_checked(std::string_view item_id, bool checked) override {
    for (const auto& item : items_) {
      if (item->kind != MenuItem::Kind::Check || item->id != item_id) continue;
      // Setting the mark activates a GTK check item; that is no choice of the user's.
      g_signal_handler_block(item->widget, item->activate_handler);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item->widget), checked);
      g_signal_handler_unblock(item->widget, item->activate_handler);
      if (item_) return item_->set_checked(item_id, checked);
      return {};
    }
    return fail("the tray menu has no check item \"" + std::string(item_id) + "\"");
  }

  GtkStatusIcon* status_icon() const override { return icon_; }
  GtkMenu* menu() const override { return GTK_MENU(menu_); }
  std::string status_notifier_name() const override {
    return item_ ? item_->bus_name() : std::string();
  }
  bool status_notifier_hosted() const override { return item_ && item_->hosted(); }

 private:
  struct Item {
    Tray* tray;
    std::string id;
    MenuItem::Kind kind;
    GtkWidget* widget;
    gulong activate_handler = 0;
  };

  void build_menu() {
    menu_ = new_menu(spec_.menu, [this](const MenuItem& entry, GtkWidget* widget) {
      auto& item =
          items_.emplace_back(std::make_unique<Item>(Item{this, entry.id, entry.kind, widget}));
      item->activate_handler =
          g_signal_connect(widget, "activate", G_CALLBACK(&Tray::on_item_activate), item.get());
    });
    g_object_ref_sink(menu_);
  }

  StatusNotifierContent item_content(const TrayOptions& options) const {
    StatusNotifierContent out;
    out.id = options.application_id;
    out.title = spec_.tooltip;
    // A host finds an installed icon by its name, in its own size and theme.
    if (!options.application_id.empty() &&
        gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), options.application_id.c_str())) {
      out.icon_name = options.application_id;
    }
    if (spec_.icon) out.pixmaps = icon_pixmaps(*spec_.icon, {1, 2, 3, 4});
    out.menu = spec_.menu;
    return out;
  }

  StatusNotifierEvents item_events() {
    StatusNotifierEvents events;
    events.activate = [this](const std::string& token) {
      const ActivationScope activation(Activation{token});
      if (spec_.on_icon_event) spec_.on_icon_event(app_, left_release());
    };
    events.context_menu = [this] { pop_up_at_pointer(); };
    events.choose = [this](const std::string& id) {
      if (spec_.on_menu_event) spec_.on_menu_event(app_, id);
    };
    events.hosted = [this](bool hosted) {
      if (hosted) {
        drop_status_icon();
      } else {
        show_status_icon();
      }
    };
    return events;
  }

  void show_status_icon() {
    if (icon_ != nullptr) return;
    icon_ = gtk_status_icon_new();
    if (picture_) gtk_status_icon_set_from_pixbuf(icon_, picture_.get());
    gtk_status_icon_set_tooltip_text(icon_, spec_.tooltip.c_str());
    gtk_status_icon_set_title(icon_, spec_.tooltip.c_str());
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&Tray::on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&Tray::on_button), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(&Tray::on_popup_menu), this);
    if (spec_.menu_on_left_click) {
      g_signal_connect(icon_, "activate", G_CALLBACK(&Tray::on_activate), this);
    }
    gtk_status_icon_set_visible(icon_, TRUE);
  }

  void drop_status_icon() {
    if (icon_ == nullptr) return;
    // A menu shown from the icon is placed by it.
    gtk_menu_popdown(GTK_MENU(menu_));
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(std::exchange(icon_, nullptr));
  }

  // The host has no menu of its own: ours, where the pointer is.
  void pop_up_at_pointer() {
    gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, nullptr, nullptr, 0,
                   gtk_get_current_event_time());
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    const auto tray_event = tray_event_from(*event);
    if (tray_event && self->spec_.on_icon_event) self->spec_.on_icon_event(self->app_, *tray_event);
    return FALSE;  // let the icon go on to its own handling: the menu on a right click
  }

  static void on_popup_menu(GtkStatusIcon* icon, guint button, guint activate_time, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    gtk_menu_popup(GTK_MENU(self->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                   button, activate_time);
  }

  static void on_activate(GtkStatusIcon* icon, gpointer data) {
    on_popup_menu(icon, 1, gtk_get_current_event_time(), data);
  }

  static void on_item_activate(GtkMenuItem*, gpointer data) {
    const auto* item = static_cast<Item*>(data);
    Tray* self = item->tray;
    if (self->spec_.on_menu_event) self->spec_.on_menu_event(self->app_, item->id);
  }

  App& app_;
  TraySpec spec_;
  GObjectPtr<GdkPixbuf> picture_;
  GtkWidget* menu_ = nullptr;
  std::vector<std::unique_ptr<Item>> items_;  // the signal handlers point at these
  GtkStatusIcon* icon_ = nullptr;             // while the XEmbed icon is the tray's way
  std::unique_ptr<StatusNotifierItem> item_;  // null without a session bus
};

// What a pop-up menu item's activation needs; freed with the signal handler.
struct PopupChoice {
  std::shared_ptr<std::function<void(const std::string&)>> on_choice;
  std::string id;
};

void on_popup_item_activate(GtkMenuItem*, gpointer data) {
  const auto* choice = static_cast<PopupChoice*>(data);
  if (*choice->on_choice) (*choice->on_choice)(choice->id);
}

void free_popup_choice(gpointer data, GClosure*) {
  std::unique_ptr<PopupChoice>(static_cast<PopupChoice*>(data));
}

// GTK emits "deactivate" before it activates the chosen item, so the menu goes only once the
// loop is idle again.
void on_popup_deactivate(GtkMenuShell* menu, gpointer) {
  g_idle_add_once([](gpointer widget) { gtk_widget_destroy(GTK_WIDGET(widget)); }, menu);
}

struct EventFree {
  void operator()(GdkEvent* event) const { gdk_event_free(event); }
};

// The event that asks for the menu: the one being handled, or, for a request that came from a
// page rather than from an input event, a button press of the pointer made up for the purpose.
// GTK takes the pointer and keyboard grab for that event's device and time.
GdkEvent* trigger_event(GdkWindow* window, GdkDevice* pointer) {
  if (GdkEvent* current = gtk_get_current_event()) return current;
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  event->button.button = GDK_BUTTON_SECONDARY;
  gdk_event_set_device(event, pointer);
  return event;
}

}  // namespace

GObjectPtr<GdkPixbuf> pixbuf_from(const Icon& icon) {
  const std::size_t expected = std::size_t{icon.width} * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected) return nullptr;
  GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
}

std::optional<TrayIconEvent> tray_event_from(const GdkEventButton& event) {
  TrayIconEvent out;
  switch (event.button) {
    case GDK_BUTTON_PRIMARY:
      out.button = TrayIconEvent::Button::Left;
      break;
    case GDK_BUTTON_MIDDLE:
      out.button = TrayIconEvent::Button::Middle;
      break;
    case GDK_BUTTON_SECONDARY:
      out.button = TrayIconEvent::Button::Right;
      break;
    default:
      return std::nullopt;
  }
  switch (event.type) {
    case GDK_BUTTON_PRESS:
      out.kind = TrayIconEvent::Kind::Click;
      out.state = TrayIconEvent::ButtonState::Down;
      return out;
    case GDK_BUTTON_RELEASE:
      out.kind = TrayIconEvent::Kind::Click;
      out.state = TrayIconEvent::ButtonState::Up;
      return out;
    case GDK_2BUTTON_PRESS:
      out.kind = TrayIconEvent::Kind::DoubleClick;
      out.state = TrayIconEvent::ButtonState::Down;
      return out;
    default:
      return std::nullopt;
  }
}

Result<std::shared_ptr<TrayIcon>> create_tray(App& app, TraySpec tray_spec, TrayOptions options) {
  GObjectPtr<GdkPixbuf> picture;
  if (const auto& icon = tray_spec.icon) {
    picture = pixbuf_from(*icon);
    if (!picture) {
      return fail("the tray icon's " + std::to_string(icon->rgba.size()) +
                  " bytes of pixels do not make a " + std::to_string(icon->width) + " x " +
                  std::to_string(icon->height) + " RGBA picture");
    }
  }
  GObjectPtr<GDBusConnection> session;
  GDBusConnection* bus = options.bus;
  if (bus == nullptr) {
    // Without a session bus the XEmbed tray is the only way.
    session.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    bus = session.get();
  }
  auto tray = std::make_shared<Tray>(app, std::move(tray_spec), std::move(picture));
  tray->start(bus, options);
  return std::shared_ptr<TrayIcon>(std::move(tray));
}

Result<> popup_menu(GtkWidget* over, const Menu& menu,
                    std::function<void(const std::string& item_id)> on_choice) {
  if (over == nullptr || !gtk_widget_get_mapped(over)) {
    return fail("a menu can only pop up over a window that is shown");
  }
  GdkWindow* window = gtk_widget_get_window(over);
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  GdkRectangle at{0, 0, 1, 1};
  gdk_window_get_device_position(window, pointer, &at.x, &at.y, nullptr);

  const auto shared_choice =
      std::make_shared<std::function<void(const std::string&)>>(std::move(on_choice));
  GtkWidget* popup = new_menu(menu, [&shared_choice](const MenuItem& entry, GtkWidget* widget) {
    auto choice = std::make_unique<PopupChoice>(PopupChoice{shared_choice, entry.id});
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_popup_item_activate), choice.release(),
                          free_popup_choice, GConnectFlags{});
  });
  gtk_menu_attach_to_widget(GTK_MENU(popup), over, nullptr);
  g_signal_connect(popup, "deactivate", G_CALLBACK(on_popup_deactivate), nullptr);
  const std::unique_ptr<GdkEvent, EventFree> trigger(trigger_event(window, pointer));
  gtk_menu_popup_at_rect(GTK_MENU(popup), window, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger.get());
  if (!gtk_widget_get_visible(popup)) {
    // GTK gives up without a word when it cannot grab the pointer and keyboard.
    gtk_widget_destroy(popup);
    return fail("the menu could not be shown: the pointer or keyboard is held by another program");
  }
  return {};
}

}  // namespace lirra::shell::gtk
