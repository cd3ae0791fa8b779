#include "reload_guard.hpp"

#include "kestrovan/text.hpp"

#include <string>
#include <string_view>

namespace kestrovan::platform {

// Styles are inline and the button is a plain form submit, so the page needs no other resource.
// The address lands inside a double-quoted attribute, hence the escaping: a raw quote would end
// the value early.
std::string crashed_page_html(std::string_view page_uri) {
    return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<title>Kestrovan Desktop</title><style>"
           "body{font-family:system-ui,sans-serif;background:#080B14;color:#F7FAFF;"
           "display:flex;align-items:center;justify-content:center;min-height:100vh;margin:0}"
           ".c{text-align:center;max-width:28rem;padding:2rem}p{color:#C3CEE3}"
           "</style></head><body><div class=\"c\"><h1>This page stopped working</h1>"
           "<p>It stopped several times in a row, so it is not reloaded automatically.</p>"
           "<form method=\"get\" action=\"" +
           text::escape_markup(page_uri) +
           "\"><button type=\"submit\">Reload</button></form></div></body></html>";
}

} // namespace kestrovan::platform
