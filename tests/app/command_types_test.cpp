// The web UI's TypeScript description of the commands matches the table.
#include "kestrovan/app/commands.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace kestrovan::app {
namespace {

TEST(CommandTypes, TheCheckedInModuleIsTheTableAsTypeScript) {
    const std::string path = KESTROVAN_SOURCE_DIR "/ui/src/commands.ts";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << path;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), command_table_typescript())
        << path << " differs from the command table: run `make command-types`";
}

TEST(CommandTypes, RendersArgumentsByTheirTypes) {
    const auto ts = command_table_typescript();
    for (const char* line :
         {"  load_session: {};\n", "  identity_snapshot_cmd: { identityId: string };\n",
          "  user_me: { origin?: string | null; userToken?: string | null };\n",
          "  tray_set_pending_items: { items: unknown[] };\n",
          "  tray_set_pending_count: { count: number };\n",
          "  user_put_plugin_credentials: { origin?: string | null; userToken?: string | null; "
          "pluginId: string; credentialsJson: string; merge: boolean };\n",
          "  \"approval_toast_open_inbox\",\n", "  return `unknown command: ${name}`;\n"}) {
        EXPECT_NE(ts.find(line), std::string::npos) << line;
    }
}

} // namespace
} // namespace kestrovan::app
