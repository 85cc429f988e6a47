#include "gui_support/desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace gui_testing {

namespace {

// GDBus checks incoming calls against this description, so on_method sees just these two methods,
// each with one string, and on_property just these three properties. A change here needs a
// matching change in those callbacks.
constexpr const char* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Asks the item for its Menu property, which comes back wrapped in a variant and so is unpacked
// twice. A failed call gives an empty path, which menu() takes as "no menu".
std::string menu_path_of(GDBusConnection* bus, const StatusNotifierHost::Item& item) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, item.bus_name.c_str(), item.object_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return {};
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string path = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return path;
}

}  // namespace

// The mutex guards owned, lost and items, and changed is notified after a change to them. The
// context, loop and bus are set before the thread starts and released after it has ended, so they
// need no lock.
struct StatusNotifierHost::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  bool owned = false;
  bool lost = false;
  std::vector<Item> items;

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // "&s" borrows the text from params, so nothing is freed here; the Item below keeps its own
      // copy.
      g_variant_get(params, "(&s)", &service);
      Item item;
      // An argument that starts with a slash is an object path on the caller's own connection, so
      // the sender supplies the bus name: ":1.42" sending "/tray/item" gives {":1.42",
      // "/tray/item"}. Otherwise the argument is a bus name and the object has the default path.
      if (service[0] == '/') {
        item = {sender, service};
      } else {
        item = {service, "/StatusNotifierItem"};
      }
      {
        std::lock_guard lock(self->mutex);
        self->items.push_back(item);
      }
      self->changed.notify_all();
    }
    // Both methods get an empty reply; registering a host has no other effect.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // The remaining property is the item list. Each entry is bus name and path run together, such
    // as ":1.42/StatusNotifierItem".
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    for (const auto& item : self->items)
      g_variant_builder_add(&list, "s", (item.bus_name + item.object_path).c_str());
    return g_variant_builder_end(&list);
  }
};

// Returns only once the watcher name is owned, so a program started afterwards finds the tray; a
// missing bus, a lost name or ten seconds without an answer throws.
StatusNotifierHost::StatusNotifierHost() : impl_(std::make_unique<Impl>()) {
  GError* error = nullptr;
  impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!impl_->bus) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error("no session bus: " + text);
  }
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->thread = std::thread([impl = impl_.get()] {
    // Must come before the registration and the name request: GDBus delivers their callbacks to
    // the context that is the thread's default at the time of those calls, and only this thread
    // runs the loop.
    g_main_context_push_thread_default(impl->context);
    static const GDBusInterfaceVTable vtable = {Impl::on_method, Impl::on_property, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    guint object = g_dbus_connection_register_object(impl->bus, "/StatusNotifierWatcher", node->interfaces[0],
                                                     &vtable, impl, nullptr, nullptr);
    // If another connection already holds the name, the second callback runs and the constructor
    // can fail at once instead of waiting out its time limit.
    guint name = g_bus_own_name_on_connection(
        impl->bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* i = static_cast<Impl*>(data);
          std::lock_guard lock(i->mutex);
          i->owned = true;
          i->changed.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* i = static_cast<Impl*>(data);
          std::lock_guard lock(i->mutex);
          i->lost = true;
          i->changed.notify_all();
        },
        impl, nullptr);
    g_main_loop_run(impl->loop);
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(impl->bus, object);
    g_dbus_node_info_unref(node);
    // Let the bus see the name go before the next test claims it.
    g_dbus_connection_flush_sync(impl->bus, nullptr, nullptr);
    g_main_context_pop_thread_default(impl->context);
  });
  std::unique_lock lock(impl_->mutex);
  // The predicate also covers a callback that ran before this wait began, when its notification
  // had no listener.
  impl_->changed.wait_for(lock, std::chrono::seconds(10), [this] { return impl_->owned || impl_->lost; });
  if (!impl_->owned) {
    // The callbacks take this mutex, so holding it during the join could block the thread for
    // good. The join itself is needed because no destructor runs after a throwing constructor, and
    // destroying a joinable std::thread ends the process.
    lock.unlock();
    g_main_loop_quit(impl_->loop);
    impl_->thread.join();
    throw std::runtime_error("could not own org.kde.StatusNotifierWatcher");
  }
}

StatusNotifierHost::~StatusNotifierHost() {
  // The constructor succeeded only because a callback ran on this loop, so the loop is already
  // running and the quit cannot come too early. The thread uses loop, context and bus until its
  // end, hence the join before they are released.
  g_main_loop_quit(impl_->loop);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
  g_object_unref(impl_->bus);
}

std::optional<StatusNotifierHost::Item> StatusNotifierHost::wait_for_item(int timeout_ms) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !impl_->items.empty(); }))
    return std::nullopt;
  // The item stays in the list, so repeated calls return the same first one.
  return impl_->items.front();
}

std::vector<StatusNotifierHost::MenuNode> StatusNotifierHost::menu(const Item& item) {
  std::vector<MenuNode> nodes;
  std::string path = menu_path_of(impl_->bus, item);
  if (path.empty()) return nodes;
  GError* error = nullptr;
  // Asks for the tree below the root entry 0, at full depth (-1) and with all properties (an empty
  // name list). The reply holds a revision and then the root's layout: id, properties, children.
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->bus, item.bus_name.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return nodes;
  }
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is boxed in a variant, which has to be opened before its id and properties can be
    // read. Only this first level is kept, not submenus.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuNode node;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &node.id);
    props = g_variant_get_child_value(child, 1);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) node.label = text;
    // Menus leave out properties that have their default value, so a failed lookup must keep TRUE:
    // an entry with nothing but a label counts as enabled and visible.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) node.enabled = enabled;
    if (g_variant_lookup(props, "type", "&s", &text)) node.separator = g_strcmp0(text, "separator") == 0;
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    // Hidden entries are dropped, so wait_for_menu does not count them and click cannot find them.
    if (visible) nodes.push_back(node);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return nodes;
}

// On a time-out this returns the last reading, whatever its size, so the caller must check the
// count. The limit is tested between readings, and a slow D-Bus call can stretch the wait beyond
// it.
std::vector<StatusNotifierHost::MenuNode> StatusNotifierHost::wait_for_menu(const Item& item, std::size_t count,
                                                                           int timeout_ms) {
  std::vector<MenuNode> nodes;
  wait_until(
      [&] {
        nodes = menu(item);
        return nodes.size() == count;
      },
      timeout_ms);
  return nodes;
}

// Reads the menu afresh to get the current id for the label and uses the first match. True means
// the program answered the event, not that the action's effects are visible yet; a failed call
// gives false.
bool StatusNotifierHost::click(const Item& item, const std::string& label) {
  for (const auto& node : menu(item)) {
    if (node.label != label) continue;
    std::string path = menu_path_of(impl_->bus, item);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->bus, item.bus_name.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", node.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    if (!reply) {
      g_error_free(error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }
  return false;
}

// Keeping the display as a void* spares users of the header Xlib's types and macros.
X11::X11() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("cannot open the X display");
}

X11::~X11() { XCloseDisplay(static_cast<Display*>(display_)); }

// GTK gives its hidden client-leader window the title too, so a window counts
// only once it is mapped.
std::optional<unsigned long> X11::find_window(const std::string& title) {
  auto* d = static_cast<Display*>(display_);
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::optional<unsigned long> found;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attrs{};
    if (XFetchName(d, children[i], &name) && name) {
      // The title must match exactly, and IsViewable also requires that the window's ancestors are
      // mapped.
      if (title == name && XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable)
        found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

bool X11::window_viewable(const std::string& title) { return find_window(title).has_value(); }

std::pair<int, int> X11::min_size(unsigned long window) {
  XSizeHints hints{};
  long supplied = 0;
  // The size fields mean something only when the PMinSize flag is set.
  if (!XGetWMNormalHints(static_cast<Display*>(display_), window, &hints, &supplied) || !(hints.flags & PMinSize))
    return {0, 0};
  return {hints.min_width, hints.min_height};
}

// Sends a WM_DELETE_WINDOW message and returns without waiting; the program decides what to do
// with it.
void X11::request_close(unsigned long window) {
  auto* d = static_cast<Display*>(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window.
  XSendEvent(d, window, False, NoEventMask, &event);
  // Xlib buffers requests, so without the flush the message could stay unsent.
  XFlush(d);
}

namespace {

// The items of the window's _NET_WM_ICON: per icon its width, its height and
// its pixels as ARGB (Xlib hands 32-bit items over as longs).
std::vector<long> window_icon_items(unsigned long window) {
  std::vector<long> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_ICON", False), 0, 1L << 24, False, XA_CARDINAL, &type,
                         &format, &count, &left, &data) == Success &&
      data && format == 32) {
    const auto* items = reinterpret_cast<const long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return out;
}

// Calls each(offset of the pixels, width, height) for every whole icon.
void for_each_icon(const std::vector<long>& items, const std::function<void(std::size_t, long, long)>& each) {
  for (std::size_t i = 0; i + 2 <= items.size();) {
    long w = items[i], h = items[i + 1];
    if (w <= 0 || h <= 0 || i + 2 + static_cast<std::size_t>(w * h) > items.size()) break;
    each(i + 2, w, h);
    i += 2 + static_cast<std::size_t>(w * h);
  }
}

}  // namespace

std::vector<std::pair<long, long>> window_icon_sizes(unsigned long window) {
  std::vector<std::pair<long, long>> sizes;
  for_each_icon(window_icon_items(window), [&](std::size_t, long w, long h) { sizes.emplace_back(w, h); });
  return sizes;
}

bool save_window_icons(unsigned long window, const std::string& path) {
  const auto items = window_icon_items(window);
  long width = 8, height = 0;
  for_each_icon(items, [&](std::size_t, long w, long h) {
    width += w + 8;
    height = std::max(height, h + 16);
  });
  if (height == 0) return false;
  // RGB on a grey ground, icons side by side, as a PPM that `convert` turns into a PNG.
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width * height) * 3, 0x40);
  long left = 8;
  for_each_icon(items, [&](std::size_t at, long w, long h) {
    for (long y = 0; y < h; ++y)
      for (long x = 0; x < w; ++x) {
        const auto argb = static_cast<unsigned long>(items[at + static_cast<std::size_t>(y * w + x)]);
        const unsigned a = (argb >> 24) & 0xFF;
        unsigned char* px = &rgb[static_cast<std::size_t>((y + 8) * width + left + x) * 3];
        for (int c = 0; c < 3; ++c) {
          const unsigned value = (argb >> (16 - 8 * c)) & 0xFF;
          px[c] = static_cast<unsigned char>((value * a + px[c] * (255 - a)) / 255);
        }
      }
    left += w + 8;
  });
  const std::string ppm = path + ".ppm";
  if (FILE* f = std::fopen(ppm.c_str(), "wb")) {
    std::fprintf(f, "P6 %ld %ld 255\n", width, height);
    std::fwrite(rgb.data(), 1, rgb.size(), f);
    std::fclose(f);
  } else {
    return false;
  }
  const bool ok = std::system(("convert '" + ppm + "' '" + path + "' 2>/dev/null").c_str()) == 0;
  std::remove(ppm.c_str());
  return ok;
}

DropSource::DropSource() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("cannot open the X display");
  auto* d = static_cast<Display*>(display_);
  source_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, source_, PropertyChangeMask);
}

DropSource::~DropSource() {
  auto* d = static_cast<Display*>(display_);
  XDestroyWindow(d, source_);
  XCloseDisplay(d);
}

unsigned long DropSource::atom(const char* name) { return XInternAtom(static_cast<Display*>(display_), name, False); }

void DropSource::send(const char* message, long l1, long l2, long l3, long l4) {
  auto* d = static_cast<Display*>(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target_;
  event.xclient.message_type = atom(message);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(source_);
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(d, target_, False, NoEventMask, &event);
  XFlush(d);
}

void DropSource::begin(unsigned long window, int x, int y, const std::string& type, const std::string& data) {
  auto* d = static_cast<Display*>(display_);
  target_ = window;
  type_ = atom(type.c_str());
  data_ = data;
  // A server time stamp: the one of a change to a property of our own window.
  XChangeProperty(d, source_, atom("QH_DROP_TIME"), XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event{};
  XWindowEvent(d, source_, PropertyChangeMask, &event);
  time_ = event.xproperty.time;
  XSetSelectionOwner(d, atom("XdndSelection"), source_, time_);
  int root_x = 0, root_y = 0;
  Window child = 0;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &root_x, &root_y, &child);
  send("XdndEnter", 5L << 24, static_cast<long>(type_), 0, 0);
  send("XdndPosition", 0, (static_cast<long>(root_x) << 16) | root_y, static_cast<long>(time_),
       static_cast<long>(atom("XdndActionCopy")));
}

bool DropSource::pump() {
  auto* d = static_cast<Display*>(display_);
  while (XPending(d)) {
    XEvent event{};
    XNextEvent(d, &event);
    if (event.type == ClientMessage && event.xclient.message_type == atom("XdndStatus")) {
      answered_ = true;
      accepted_ = accepted_ || (event.xclient.data.l[1] & 1) != 0;
    } else if (event.type == ClientMessage && event.xclient.message_type == atom("XdndFinished")) {
      finished_ = true;
    } else if (event.type == SelectionRequest) {
      // The window asks for the data.
      const XSelectionRequestEvent& r = event.xselectionrequest;
      ++data_requests_;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      reply.xselection.property = None;
      if (r.target == type_) {
        XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data_.data()), static_cast<int>(data_.size()));
        reply.xselection.property = r.property;
      }
      XSendEvent(d, r.requestor, False, NoEventMask, &reply);
      XFlush(d);
    }
  }
  if (answered_ && !dropped_) {
    dropped_ = true;
    send("XdndDrop", 0, static_cast<long>(time_), 0, 0);
  }
  return finished_;
}

// Tests pred before the clock, so it runs at least once even with a time-out of 0. With 100 ms it
// runs at about 0, 50 and 100 ms.
bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool screenshot(const std::string& window, const std::string& path) {
  std::string command = "import -window '" + window + "' '" + path + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// Cuts the output to six digits, so "FF8800FF" becomes "FF8800". The result is empty when the
// command prints nothing.
std::string pixel_at(const std::string& path, int x, int y) {
  std::string command = "convert '" + path + "' -format '%[hex:p{" + std::to_string(x) + "," + std::to_string(y) +
                        "}]' info: 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // Some versions append the alpha channel.
  if (out.size() > 6) out.resize(6);
  return out;
}

}  // namespace gui_testing
