// The page <-> core channel: calls from the app's pages go to the
// application and their outcome back to the page; events go to pages as
// script calls.
#include "gtk_window.hpp"
#include "kestrovan/app/application.hpp"
#include "kestrovan/app/commands.hpp"
#include "kestrovan/app/page_message.hpp"
#include "main_thread.hpp"

#include <cstring>
#include <expected>
#include <optional>
#include <string.h>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::platform {

namespace {

constexpr const char* kMessageHandler = "kestrovan";

// The page-side call of an event, safe to evaluate: the name and the payload
// are JSON texts, and JSON is valid script.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
    auto dump = [](const auto& j) {
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return "window.__kestrovanEmit && window.__kestrovanEmit(" +
           dump(nlohmann::json(std::string(event))) + ", " + dump(payload) + ");";
}

} // namespace

std::expected<app::PageMessage, std::string> read_page_call(const char* page_uri,
                                                            const char* json) {
    // Only the app's own pages may talk to the core.
    if (!page_uri || !is_app_uri(page_uri)) {
        return std::unexpected(std::string("refused: not an application page"));
    }
    return app::parse_page_message(json ? json : "");
}

gboolean WindowCallbacks::on_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    char* json = jsc_value_to_json(value, 0);
    w->shell->handle_message(*w, json, reply, jsc_value_get_context(value));
    // The call's text may hold a password or a token: wiped before it is freed.
    if (json) {
        explicit_bzero(json, std::strlen(json));
    }
    g_free(json);
    return TRUE;
}

WebKitUserContentManager* new_page_channel(GtkShell::Window& w) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::kestrovan",
                     G_CALLBACK(&WindowCallbacks::on_message), &w);
    nlohmann::json label_json = w.label;
    auto bootstrap = "window.__KESTROVAN__ = {window: " + label_json.dump() + "};";
    WebKitUserScript* script =
        webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    return content;
}

void GtkShell::handle_message(Window& w, const char* json, void* raw_reply, void* raw_context) {
    assert_main_thread();
    auto* reply = static_cast<WebKitScriptMessageReply*>(raw_reply);
    auto message = read_page_call(webkit_web_view_get_uri(w.view), json);
    if (!message) {
        webkit_script_message_reply_return_error_message(reply, message.error().c_str());
        return;
    }
    if (!app_) {
        webkit_script_message_reply_return_error_message(
            reply, app::unknown_command_text(message->cmd).c_str());
        return;
    }
    // The window is the view's own label; a "window" in the envelope is not trusted.
    auto cmd = message->cmd;
    webkit_script_message_reply_ref(reply);
    auto* js_context = static_cast<JSCContext*>(g_object_ref(raw_context));
    // The answer goes back as its JSON text in one string, which the page
    // parses: building the value as objects in this process's script engine
    // and copying that object graph to the page cost several times more, on
    // every poll.
    auto send = [this, reply, js_context, cmd, label = w.label](app::CommandResult result) {
        if (result) {
            auto text = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            JSCValue* value = jsc_value_new_string(js_context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply, result.error().c_str());
        }
        report("command " + cmd + " " + label + (result ? " ok" : " err"));
        webkit_script_message_reply_unref(reply);
        g_object_unref(js_context);
    };
    // dispatch replies exactly once: main-thread commands before it returns,
    // the others from their worker; either way the reply is delivered on the
    // main loop.
    app_->dispatch(cmd, message->args, w.label, [send](app::CommandResult result) {
        platform::run_on_main(
            [send, result = std::move(result)]() mutable { send(std::move(result)); });
    });
}

std::expected<void, std::string> GtkShell::emit(std::optional<std::string> label,
                                                std::string_view event,
                                                const nlohmann::ordered_json& payload) {
    platform::run_on_main([this, label = std::move(label), script = event_script(event, payload)] {
        for (auto& [l, w] : windows_) {
            if (label && l != *label) {
                continue;
            }
            const char* uri = webkit_web_view_get_uri(w->view);
            if (!uri || !is_app_uri(uri)) {
                continue;
            }
            webkit_web_view_evaluate_javascript(w->view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    });
    return {};
}

std::expected<void, std::string> GtkShell::emit_all(std::string_view event,
                                                    const nlohmann::ordered_json& payload) {
    return emit(std::nullopt, event, payload);
}

std::expected<void, std::string> GtkShell::emit_to(std::string_view label, std::string_view event,
                                                   const nlohmann::ordered_json& payload) {
    return emit(std::string(label), event, payload);
}

} // namespace kestrovan::platform
