#include "shell/gtk/tray.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "shell/gtk/main_thread.hpp"

namespace shell::gtk {

const std::vector<std::string>& default_tray_libraries() {
  static const std::vector<std::string> names = {"libayatana-appindicator3.so.1", "libappindicator3.so.1",
                                                 "libayatana-appindicator3.so", "libappindicator3.so"};
  return names;
}

namespace {

// The few calls of the appindicator library this shell makes.
struct IndicatorApi {
  using NewWithPath = void* (*)(const char* id, const char* icon_name, int category, const char* theme_path);
  using SetStatus = void (*)(void* indicator, int status);
  using SetMenu = void (*)(void* indicator, GtkMenu* menu);
  NewWithPath new_with_path = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
};

constexpr int CATEGORY_APPLICATION_STATUS = 0;
constexpr int STATUS_ACTIVE = 1;
// The indicator's id names its D-Bus object path, so it keeps to [A-Za-z0-9_].
constexpr const char* INDICATOR_ID = "quillamore_helper";
constexpr const char* ICON_NAME = "quillamore-helper-tray";
constexpr const char* ICON_FOLDER = "quillamore-helper";

// A library that loaded stays loaded for the life of the process.
Result<IndicatorApi> load_indicator_api(const std::vector<std::string>& libraries) {
  std::string tried;
  std::string last_error;
  for (const auto& name : libraries) {
    tried += (tried.empty() ? "" : ", ") + name;
    void* lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      if (const char* e = ::dlerror()) last_error = e;
      continue;
    }
    IndicatorApi api;
    api.new_with_path = reinterpret_cast<IndicatorApi::NewWithPath>(::dlsym(lib, "app_indicator_new_with_path"));
    api.set_status = reinterpret_cast<IndicatorApi::SetStatus>(::dlsym(lib, "app_indicator_set_status"));
    api.set_menu = reinterpret_cast<IndicatorApi::SetMenu>(::dlsym(lib, "app_indicator_set_menu"));
    if (!api.new_with_path || !api.set_status || !api.set_menu) {
      last_error = name + " lacks the appindicator functions";
      ::dlclose(lib);
      continue;
    }
    return Result<IndicatorApi>::ok(api);
  }
  return Result<IndicatorApi>::failure("no tray library could be loaded (tried " + tried + ")" +
                                       (last_error.empty() ? "" : ": " + last_error));
}

bool is_set(const char* name) {
  const char* value = g_getenv(name);
  return value && *value;
}

// Appindicator takes icons by name from a folder, so the image is written as a
// PNG into one folder of the user's own that every run reuses: in the session's
// runtime folder when it has one, else in the user's cache folder (and, with
// no home folder either, under a name of the user's in the temporary folder).
// The file is left there at the end, so a run that is killed leaves nothing new
// behind, and a second copy of the program shares it.
Result<std::filesystem::path> icon_folder() {
  using R = Result<std::filesystem::path>;
  std::filesystem::path base, folder;
  if (is_set("XDG_RUNTIME_DIR")) {
    base = g_getenv("XDG_RUNTIME_DIR");
  } else if (is_set("XDG_CACHE_HOME") || is_set("HOME")) {
    base = g_get_user_cache_dir();
  }
  if (base.empty()) {
    base = g_get_tmp_dir();
    folder = base / (std::string(ICON_FOLDER) + "-" + std::to_string(::getuid()));
  } else {
    folder = base / ICON_FOLDER;
  }
  if (g_mkdir_with_parents(base.c_str(), 0700) != 0)
    return R::failure("cannot create " + base.string() + ": " + g_strerror(errno));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return R::failure("cannot create " + folder.string() + ": " + g_strerror(errno));
  // An existing folder must be a real folder of this user; it is kept private.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return R::failure("cannot read " + folder.string() + ": " + g_strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return R::failure(folder.string() + " is not a folder of this user");
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return R::failure("cannot make " + folder.string() + " private: " + g_strerror(errno));
  return R::ok(folder);
}

// Writes the icon file unless it already holds this image; a reader never sees
// a half-written file.
Result<std::filesystem::path> write_icon_folder(const RgbaImage& icon) {
  using R = Result<std::filesystem::path>;
  auto folder = icon_folder();
  if (!folder) return folder;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                               static_cast<int>(icon.height), static_cast<int>(icon.width) * 4,
                                               nullptr, nullptr);
  GError* error = nullptr;
  gchar* png = nullptr;
  gsize png_size = 0;
  gboolean encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) return R::failure("cannot encode the tray icon: " + take_error(error));
  auto file = *folder.value / (std::string(ICON_NAME) + ".png");
  gchar* old = nullptr;
  gsize old_size = 0;
  bool same = g_file_get_contents(file.c_str(), &old, &old_size, nullptr) && old_size == png_size &&
              std::memcmp(old, png, png_size) == 0;
  g_free(old);
  gboolean written = same || g_file_set_contents_full(file.c_str(), png, static_cast<gssize>(png_size),
                                                      G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error);
  g_free(png);
  if (!written) return R::failure("cannot write the tray icon: " + take_error(error));
  return folder;
}

class ShellTrayIcon : public TrayIcon {
 public:
  ShellTrayIcon(IndicatorApi api, void* indicator, std::shared_ptr<Menu> menu)
      : api_(api), indicator_(indicator), menu_(std::move(menu)) {}

  MaybeError set_menu(std::shared_ptr<Menu> menu) override {
    auto shell_menu = std::dynamic_pointer_cast<ShellMenu>(menu);
    if (!shell_menu) return std::string("the menu was not built by this shell");
    auto done = main_thread().call([this, shell_menu] {
      api_.set_menu(indicator_, GTK_MENU(shell_menu->widget()));
      menu_ = shell_menu;  // the old menu goes here, on the main thread
      return true;
    });
    if (!done) return std::string("the event loop has ended");
    return std::nullopt;
  }

 private:
  IndicatorApi api_;
  void* indicator_;  // lives as long as the process
  std::shared_ptr<Menu> menu_;
};

}  // namespace

ShellMenu::~ShellMenu() {
  GtkWidget* menu = menu_;
  if (main_thread().is_current()) {
    g_object_unref(menu);
  } else if (!main_thread().ended()) {
    main_thread().post([menu] { g_object_unref(menu); });
  }
}

Result<std::shared_ptr<Menu>> build_menu(const std::vector<MenuEntry>& entries,
                                         std::function<void(const std::string& id)> on_click) {
  using R = Result<std::shared_ptr<Menu>>;
  auto built = main_thread().call([&]() -> R {
    for (const auto& entry : entries) {
      if (entry.kind == MenuEntry::Kind::item && !g_utf8_validate(entry.text.data(), entry.text.size(), nullptr))
        return R::failure("menu item " + entry.id + ": its text is not valid UTF-8");
    }
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const auto& entry : entries) {
      GtkWidget* item = nullptr;
      if (entry.kind == MenuEntry::Kind::separator) {
        item = gtk_separator_menu_item_new();
      } else {
        // Labels are shown as written: no mnemonics, no accelerators.
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_widget_set_sensitive(item, entry.enabled);
        auto* handler = new std::function<void()>([on_click, id = entry.id] { on_click(id); });
        g_signal_connect_data(
            item, "activate",
            G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }), handler,
            [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
      }
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    return R::ok(std::make_shared<ShellMenu>(menu, entries));
  });
  if (!built) return R::failure("the event loop has ended");
  return std::move(*built);
}

Result<std::shared_ptr<TrayIcon>> build_tray_icon(const std::vector<std::string>& libraries, const RgbaImage& icon,
                                                  std::shared_ptr<Menu> menu) {
  using R = Result<std::shared_ptr<TrayIcon>>;
  auto shell_menu = std::dynamic_pointer_cast<ShellMenu>(menu);
  if (!shell_menu) return R::failure("the menu was not built by this shell");
  auto api = load_indicator_api(libraries);
  if (!api) return R::failure(api.error);
  auto folder = write_icon_folder(icon);
  if (!folder) return R::failure(folder.error);
  // Without a tray host the library falls back to a status icon and looks for
  // the folder in GTK's icon search path; it reads past the end of that list
  // when the folder is not in it, so it goes there first.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder.value->c_str());
  void* indicator =
      api.value->new_with_path(INDICATOR_ID, ICON_NAME, CATEGORY_APPLICATION_STATUS, folder.value->c_str());
  if (!indicator) return R::failure("the tray library could not make an indicator");
  api.value->set_status(indicator, STATUS_ACTIVE);
  api.value->set_menu(indicator, GTK_MENU(shell_menu->widget()));
  return R::ok(std::make_shared<ShellTrayIcon>(*api.value, indicator, std::move(shell_menu)));
}

}  // namespace shell::gtk
