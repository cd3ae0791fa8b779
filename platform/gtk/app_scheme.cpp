// The kestrovan:// scheme: serves the embedded UI (or a folder of it in
// tests) with the content-security policy, and tells the app's own
// addresses from the ones that go to the browser.
#include "gtk_window.hpp"
#include "kestrovan/platform/webui.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::platform {

namespace {

bool has_prefix(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string scheme_of(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    std::string scheme(uri.substr(0, colon));
    for (auto& c : scheme) {
        c = static_cast<char>(g_ascii_tolower(c));
    }
    return scheme;
}

} // namespace

bool is_app_uri(std::string_view uri) {
    // "kestrovan://app" followed by a path, a query, a fragment or nothing.
    if (!has_prefix(uri, kAppOrigin)) {
        return false;
    }
    auto rest = uri.substr(kAppOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_external_uri(std::string_view uri) {
    auto scheme = scheme_of(uri);
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

void GtkShell::on_scheme_request(void* raw, void* data) {
    auto* self = static_cast<GtkShell*>(data);
    auto* request = static_cast<WebKitURISchemeRequest*>(raw);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string request_path = path ? path : "/";
    GBytes* body = nullptr;
    std::string mime;
    if (uri && is_app_uri(uri)) {
        if (self->config_.ui_dir) {
            if (auto content = read_ui_file(*self->config_.ui_dir, request_path)) {
                auto* copy = new std::string(std::move(*content));
                body = g_bytes_new_with_free_func(
                    copy->data(), copy->size(),
                    [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
                mime = mime_type_for(ui_relative_path(request_path).value_or("index.html"));
            }
        } else if (auto asset = find_ui_asset(request_path)) {
            body = g_bytes_new_static(asset->bytes.data(), asset->bytes.size());
            mime = asset->mime;
        }
    }
    const bool found = body != nullptr;
    if (!found) {
        static const char kNotFound[] = "not found";
        body = g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
        mime = "text/plain; charset=utf-8";
    }
    const auto length = static_cast<gint64>(g_bytes_get_size(body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    g_bytes_unref(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    // WebKit takes the bare type here; the files are UTF-8 either way.
    webkit_uri_scheme_response_set_content_type(response, mime.substr(0, mime.find(';')).c_str());
    if (!found) {
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(content_security_policy()).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // With headers given, WebKit reads the type from them.
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

} // namespace kestrovan::platform
