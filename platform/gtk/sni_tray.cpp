/*
 * Puts a tray icon on the session bus and keeps it current. create_sni_tray decodes the glyph,
 * builds an SniItem and starts it: the item object and its menu are exported first, then the
 * watcher is told about them. From then on the panel pulls state through on_property, and the
 * setters change that state before emitting the signal that makes the panel read it again. Clicks
 * come back through on_method and on_item_activated to the callbacks in the spec. Callers hold an
 * SniTrayHost, which posts each change to the main loop, where the GLib objects are used.
 */
#include "sni_tray.hpp"

#include "kestrovan/app/platform.hpp"
#include "main_thread.hpp"

#include <cstddef>
#include <expected>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovan::platform {

namespace {

// The watcher uses this one string both as its bus name and as its interface name, so the calls
// below pass it in both places.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Bounds each synchronous call to the bus or the watcher. These calls block the calling thread, so
// a hung panel can hold it up for this long per call.
constexpr int kCallTimeoutMs = 5000;

// Parsed at start and handed to GDBus, which checks incoming calls and property reads against it.
// A property added here needs a branch in on_property, and its type here must match the variant
// built there.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Takes ownership of the error: the message is copied before the free, so the caller must not
// touch the pointer afterwards. A null error is accepted and gives a generic text.
std::string error_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) {
        g_error_free(error);
    }
    return text;
}

// ARGB32 pixels in network byte order, as the item protocol wants them.
struct Pixmap {
    int width = 0;
    int height = 0;
    // Tightly packed, with no padding between rows: width * height * 4 bytes, alpha first. Pixel
    // (x, y) starts at (y * width + x) * 4.
    std::vector<unsigned char> argb;
};

// Decodes the PNG into ARGB pixels. Empty or undecodable data gives nullopt, which callers take as
// the cue to use a named icon.
std::optional<Pixmap> decode_glyph(TrayGlyph glyph) {
    // A PNG loader by name: no guessing of the type from the system's MIME
    // database.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) {
        return std::nullopt;
    }
    GdkPixbuf* pixbuf = nullptr;
    // Empty data skips the write and leaves this false, so the function ends in nullopt after the
    // loader has been closed and released.
    const bool written = !glyph.png.empty() && gdk_pixbuf_loader_write(loader, glyph.png.data(),
                                                                       glyph.png.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr); // always closed once
    if (written && closed) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) {
            // The loader owns the pixbuf it returns. Without this extra reference the unref of the
            // loader below would free it.
            g_object_ref(pixbuf);
        }
    }
    g_object_unref(loader);
    if (!pixbuf) {
        return std::nullopt;
    }
    // Brings RGB and RGBA images to the same four-channel layout, which the copy loop relies on
    // when it steps 4 bytes per pixel. FALSE means that no colour is turned transparent.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    if (!rgba) {
        return std::nullopt;
    }
    Pixmap out;
    out.width = gdk_pixbuf_get_width(rgba);
    out.height = gdk_pixbuf_get_height(rgba);
    // Rows in a pixbuf may be padded, so each row is found by its stride and not by width * 4.
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    out.argb.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y) {
        const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < out.width; ++x) {
            const guchar* p = row + static_cast<std::ptrdiff_t>(x) * 4;
            // Moves alpha from last to first: the bytes 10 20 30 ff become ff 10 20 30.
            out.argb.insert(out.argb.end(), {p[3], p[0], p[1], p[2]});
        }
    }
    g_object_unref(rgba);
    return out;
}

// The glyph with a filled red dot in its top right corner: the icon while
// requests wait.
std::optional<Pixmap> with_attention_dot(const std::optional<Pixmap>& glyph) {
    if (!glyph) {
        return std::nullopt;
    }
    Pixmap out = *glyph;
    // The dot scales with the width and sits half a pixel inside the top and right edges. At 22
    // pixels wide, r is 4.84 and the centre is (16.66, 5.34): pixel (21, 5) is about 4.35 away and
    // turns red, while the corner (21, 0) is about 6.9 away and keeps the glyph.
    const double r = out.width * 0.22;
    const double cx = out.width - r - 0.5;
    const double cy = r + 0.5;
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            const double dx = x - cx;
            const double dy = y - cy;
            if (dx * dx + dy * dy <= r * r) {
                auto* p = &out.argb[(static_cast<std::size_t>(y) * out.width + x) * 4];
                // Alpha comes first and is set to opaque, so the dot also shows where the glyph is
                // transparent.
                p[0] = 0xff;
                p[1] = 0xe0;
                p[2] = 0x1b;
                p[3] = 0x24;
            }
        }
    }
    return out;
}

// Wraps the image in the protocol's list of (width, height, bytes) entries. Without an image the
// list is empty but still has the right type. The result is a floating reference, which the
// GVariant or GDBus call that receives it takes over.
GVariant* pixmap_variant(const std::optional<Pixmap>& pixmap) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (pixmap) {
        // Copies the pixels into the variant, so the reply does not depend on the Pixmap staying
        // alive.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap->argb.data(),
                                                    pixmap->argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", pixmap->width, pixmap->height, bytes);
    }
    return g_variant_builder_end(&builder);
}

// GTK returns null when no default icon name was set. That becomes an empty string here, since a
// std::string must not be built from null.
std::string default_icon_name() {
    const gchar* name = gtk_window_get_default_icon_name();
    return name ? name : "";
}

} // namespace

// Decodes the whole glyph just to learn whether it can be. The SniItem constructor makes the same
// choice for icon_name_, so the two must change together.
std::string tray_icon_name(TrayGlyph glyph) {
    return decode_glyph(glyph) ? std::string() : default_icon_name();
}

// Doubles each underscore and copies everything else: "a_b" becomes "a__b". Working byte by byte
// does not disturb UTF-8, because the underscore byte never occurs inside a multi-byte character.
std::string escape_menu_label(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '_') {
            out += '_';
        }
        out += c;
    }
    return out;
}

// The state of the item, owned by the main thread. Handles on other threads
// hold it weakly and hand their changes over to the main loop.
class SniItem : public std::enable_shared_from_this<SniItem> {
public:
    SniItem(app::TrayIconSpec spec, std::string title, std::optional<Pixmap> pixmap)
        : spec_(std::move(spec)), title_(std::move(title)), pixmap_(std::move(pixmap)),
          icon_name_(pixmap_ ? std::string() : default_icon_name()),
          attention_pixmap_(with_attention_dot(pixmap_)) {}

    // Also runs after a start that failed halfway, so each step checks that its resource was
    // obtained. The name watch and the exported object were given a raw pointer to this item and
    // are withdrawn first. The connection goes last because unregistering the object still needs
    // it.
    ~SniItem() {
        if (watch_id_) {
            g_bus_unwatch_name(watch_id_);
        }
        if (bus_ && object_id_) {
            g_dbus_connection_unregister_object(bus_, object_id_);
        }
        if (menu_server_) {
            g_object_unref(menu_server_);
        }
        if (node_) {
            g_dbus_node_info_unref(node_);
        }
        if (bus_) {
            g_object_unref(bus_);
        }
    }

    // Call once, before any setter: the setters use bus_ and menu_server_ without a check. An
    // error leaves whatever was obtained so far to the destructor. One GError pointer serves every
    // step, which works because each failure returns and GLib needs it null on entry to the next
    // call.
    std::expected<void, std::string> start() {
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus_) {
            return std::unexpected("no D-Bus session bus: " + error_text(error));
        }
        if (!watcher_present()) {
            return std::unexpected(std::string("no StatusNotifierWatcher on the session bus"));
        }
        // Without a host nothing shows the icon, and a hidden main window
        // could not be brought back.
        if (!host_registered()) {
            return std::unexpected(std::string("no StatusNotifierHost on the session bus"));
        }
        node_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
        if (!node_) {
            return std::unexpected("tray item interface: " + error_text(error));
        }
        // The null entry is the property setter: every property in the XML is read-only.
        static const GDBusInterfaceVTable vtable = {
            &SniItem::on_method, &SniItem::on_property, nullptr, {}};
        // Exported before registering with the watcher, since a panel may read the properties as
        // soon as it hears of the item. The item itself is the callback data and no destroy
        // notifier is given, so the item must unregister the object before it dies.
        object_id_ = g_dbus_connection_register_object(bus_, kTrayItemPath, node_->interfaces[0],
                                                       &vtable, this, nullptr, &error);
        if (!object_id_) {
            return std::unexpected("tray item export: " + error_text(error));
        }
        menu_server_ = dbusmenu_server_new(kTrayMenuPath);
        apply_menu();
        if (auto registered = register_with_watcher(); !registered) {
            return registered;
        }
        // A restarted panel brings a new watcher: register with it again.
        watch_id_ =
            g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           &SniItem::on_watcher_appeared, nullptr, this, nullptr);
        return {};
    }

    // An unchanged text sends no signal, which spares the panel a needless read. The new text is
    // stored before the signal because NewToolTip carries no value and the panel answers it by
    // reading ToolTip.
    void set_tooltip(std::string text) {
        if (text == spec_.tooltip) {
            return;
        }
        spec_.tooltip = std::move(text);
        emit_signal("NewToolTip");
    }

    // Replaces the whole menu and does not merge: entries absent from the new model disappear.
    void set_menu(app::MenuModel menu) {
        spec_.menu = std::move(menu);
        apply_menu();
    }

    // Unlike the other change signals, NewStatus carries the new value, so the flag must be
    // updated before status() is called for its argument.
    void set_needs_attention(bool needed) {
        if (needed == needs_attention_) {
            return;
        }
        needs_attention_ = needed;
        g_dbus_connection_emit_signal(bus_, nullptr, kTrayItemPath, kItemInterface, "NewStatus",
                                      g_variant_new("(s)", status()), nullptr);
    }

private:
    const char* status() const { return needs_attention_ ? "NeedsAttention" : "Active"; }

    bool watcher_present() {
        // Asks the bus daemon who owns the name instead of calling the watcher, so the question
        // itself does not start one. No reply counts as absent.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        if (!reply) {
            return false;
        }
        // The "b" format writes a gboolean, which is an int; a C++ bool would be too small for it.
        gboolean present = FALSE;
        g_variant_get(reply, "(b)", &present);
        g_variant_unref(reply);
        return present;
    }

    bool host_registered() {
        // With auto-start off, this asks a running watcher only. A failed call or a value that is
        // not a boolean counts as no host, which makes start give up.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
            nullptr);
        if (!reply) {
            return false;
        }
        GVariant* value = nullptr;
        // Unpacking "v" yields a new reference to the inner value, so both it and the reply are
        // released below.
        g_variant_get(reply, "(v)", &value);
        const bool registered =
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return registered;
    }

    // Gives the watcher our unique connection name without a path. The item is then looked for at
    // the protocol's standard path, which is why kTrayItemPath must keep its value. Used at start
    // and again for each new watcher.
    std::expected<void, std::string> register_with_watcher() {
        GError* error = nullptr;
        const char* service = g_dbus_connection_get_unique_name(bus_);
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", service), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
            nullptr, &error);
        if (!reply) {
            return std::unexpected("tray registration: " + error_text(error));
        }
        g_variant_unref(reply);
        return {};
    }

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                    gpointer data) {
        auto* self = static_cast<SniItem*>(data);
        // The watch also reports a watcher that is already running, and start has registered with
        // that one. The first report therefore only records the owner; a second registration would
        // be redundant.
        if (self->watcher_owner_.empty()) {
            self->watcher_owner_ = owner; // the watcher we registered with at start
            return;
        }
        // Unique names are not reused while the bus runs, so a different owner means a new watcher
        // process that does not know this item. For example, :1.20 followed by :1.45 registers
        // again, while :1.20 twice does nothing.
        if (self->watcher_owner_ != owner) {
            self->watcher_owner_ = owner;
            (void)self->register_with_watcher();
        }
    }

    void emit_signal(const char* name) {
        g_dbus_connection_emit_signal(bus_, nullptr, kTrayItemPath, kItemInterface, name, nullptr,
                                      nullptr);
    }

    // Turns one level of the model into menu items under the parent and recurses for submenus. A
    // separator gets only its type. An entry with children opens a submenu and has no click
    // handler, so on_menu_click is reached from leaves only.
    void add_items(DbusmenuMenuitem* parent, const app::MenuModel& items) {
        for (const auto& item : items) {
            DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
            if (item.separator) {
                dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
            } else {
                dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL,
                                               escape_menu_label(item.text).c_str());
                dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED,
                                                    item.enabled);
                // Carries the id on the item itself, so on_item_activated can find it without a
                // lookup table that would have to follow each menu change.
                dbusmenu_menuitem_property_set(mi, kMenuIdProperty, item.id.c_str());
                if (!item.children.empty()) {
                    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
                    add_items(mi, item.children);
                } else {
                    g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                     G_CALLBACK(&SniItem::on_item_activated), this);
                }
            }
            dbusmenu_menuitem_child_append(parent, mi);
            // The parent took its own reference in the append, so the one from creation is
            // dropped.
            g_object_unref(mi);
        }
    }

    // Builds a fresh tree under an invisible root and swaps it in. The server keeps its own
    // reference to the root, hence the unref.
    void apply_menu() {
        DbusmenuMenuitem* root = dbusmenu_menuitem_new();
        add_items(root, spec_.menu);
        dbusmenu_server_set_root(menu_server_, root);
        g_object_unref(root);
    }

    static void on_item_activated(DbusmenuMenuitem* mi, guint, gpointer data) {
        auto* self = static_cast<SniItem*>(data);
        const gchar* id = dbusmenu_menuitem_property_get(mi, kMenuIdProperty);
        if (id && self->spec_.on_menu_click) {
            self->spec_.on_menu_click(id);
        }
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                          gpointer data) {
        auto* self = static_cast<SniItem*>(data);
        // Answers before running the callback, so the panel does not wait while the window is
        // brought forward. Every method in the XML returns nothing, so one empty reply suits them
        // all.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // A left click: bring the main window forward. The menu opens through
        // the exported menu; secondary clicks and scrolling do nothing.
        if (g_strcmp0(method, "Activate") == 0 && self->spec_.on_activate) {
            self->spec_.on_activate();
        }
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer data) {
        auto* self = static_cast<SniItem*>(data);
        std::string_view prop = name;
        if (prop == "Category") {
            return g_variant_new_string("ApplicationStatus");
        }
        if (prop == "Id") {
            return g_variant_new_string(self->spec_.id.c_str());
        }
        if (prop == "Title") {
            return g_variant_new_string(self->title_.c_str());
        }
        if (prop == "Status") {
            return g_variant_new_string(self->status());
        }
        if (prop == "WindowId") {
            return g_variant_new_int32(0);
        }
        if (prop == "IconName") {
            // Empty when the glyph decoded, which leaves the panel with the pixels in IconPixmap.
            return g_variant_new_string(self->icon_name_.c_str());
        }
        if (prop == "AttentionIconName") {
            // The same name as in the normal state, because a dotted variant exists only as
            // pixels. With a named icon, only Status tells the two states apart.
            return g_variant_new_string(self->icon_name_.c_str());
        }
        if (prop == "IconPixmap") {
            return pixmap_variant(self->pixmap_);
        }
        if (prop == "AttentionIconPixmap") {
            return pixmap_variant(self->attention_pixmap_);
        }
        if (prop == "ToolTip") {
            // The four fields are icon name, icon pixels, title and description. The text goes
            // into the title and the rest stays empty.
            return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant(std::nullopt),
                                 self->spec_.tooltip.c_str(), "");
        }
        if (prop == "ItemIsMenu") {
            // False tells the panel that a left click should call Activate and not open the menu.
            return g_variant_new_boolean(FALSE);
        }
        if (prop == "Menu") {
            // Must be the path given to dbusmenu_server_new, or the panel finds no menu.
            return g_variant_new_object_path(kTrayMenuPath);
        }
        return nullptr;
    }

    app::TrayIconSpec spec_;
    std::string title_;
    // Declared before icon_name_ and attention_pixmap_, whose initialisers read it. Members are
    // initialised in declaration order, so moving it below them would make them read an unbuilt
    // value.
    std::optional<Pixmap> pixmap_;
    std::string icon_name_; // the named icon shown when the glyph did not decode
    std::optional<Pixmap> attention_pixmap_;
    bool needs_attention_ = false;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    // Zero means not registered; the destructor relies on that. The same holds for watch_id_.
    guint object_id_ = 0;
    guint watch_id_ = 0;
    // Unique name of the watcher last seen; empty until the first report. It is kept while no
    // watcher runs, so that the next one can be compared with it.
    std::string watcher_owner_;
    DbusmenuServer* menu_server_ = nullptr;
};

namespace {

class SniTrayHost final : public app::TrayHost {
public:
    // Holds the only lasting strong reference to the item. The changes it posts hold weak ones, so
    // a change that runs after the item is gone does nothing.
    explicit SniTrayHost(std::shared_ptr<SniItem> item) : item_(std::move(item)) {}
    ~SniTrayHost() override {
        // The item dies on the main thread, where its GLib objects live.
        run_on_main([item = std::move(item_)]() mutable { item.reset(); });
    }

    // Success means that the change was handed over, not that the panel shows it. The text is
    // copied because the caller's view may be gone when the closure runs.
    std::expected<void, std::string> set_tooltip(std::string_view text) override {
        run_on_main([weak = std::weak_ptr(item_), text = std::string(text)]() mutable {
            if (auto item = weak.lock()) {
                item->set_tooltip(std::move(text));
            }
        });
        return {};
    }

    std::expected<void, std::string> set_menu(const app::MenuModel& menu) override {
        run_on_main([weak = std::weak_ptr(item_), menu = menu]() mutable {
            if (auto item = weak.lock()) {
                item->set_menu(std::move(menu));
            }
        });
        return {};
    }

    std::expected<void, std::string> set_needs_attention(bool needed) override {
        run_on_main([weak = std::weak_ptr(item_), needed] {
            if (auto item = weak.lock()) {
                item->set_needs_attention(needed);
            }
        });
        return {};
    }

private:
    std::shared_ptr<SniItem> item_;
};

} // namespace

std::expected<std::unique_ptr<app::TrayHost>, std::string>
create_sni_tray(app::TrayIconSpec spec, std::string title, TrayGlyph glyph) {
    // If start fails, the last reference goes when this function returns, so the item is torn down
    // on the calling thread. That is one reason to call this on the main thread.
    auto item = std::make_shared<SniItem>(std::move(spec), std::move(title), decode_glyph(glyph));
    if (auto started = item->start(); !started) {
        return std::unexpected(started.error());
    }
    return std::make_unique<SniTrayHost>(std::move(item));
}

} // namespace kestrovan::platform
