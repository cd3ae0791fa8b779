// The client configuration merge on arbitrary file bytes. A file that
// cannot be merged is left byte for byte as it was; a merged file parses,
// holds the entry, and keeps every other member of the old configuration.
#include "kestrovan/connect.hpp"
#include "kestrovan/json_text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "config merge: %s\n", what);
    std::abort();
}

// Binary mode, so that the comparison is byte for byte. A file that cannot be opened reads as an
// empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Made on the first call and then shared by all inputs of the process, which overwrite the same
// file in it.
const fs::path& work_dir() {
    static const fs::path dir = [] {
        // mkdtemp writes the final name over the X's in place, so this must be a writable string
        // and the path is built from it only afterwards.
        std::string tmpl = (fs::temp_directory_path() / "kv-config-fuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            fail("no temporary directory");
        std::atexit([] { fs::remove_all(work_dir()); });
        return fs::path(tmpl);
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using nlohmann::json;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const fs::path file = work_dir() / "mcp.json";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // merge opens the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    const json entry = {{"url", "https://broker.test/mcp"}, {"headers", {{"x", "1"}}}};

    auto result =
        kestrovan::connect::apply_recipe_to_path(file.string(), "mcpServers", "kv", entry);
    // Read whatever the outcome, since a refusal is judged by the file's bytes too.
    const std::string after = read(file);
    if (!result) {
        if (after != bytes)
            fail("a refused file was changed");
        return 0;
    }
    if (result->status == "already_registered" && after != bytes)
        fail("an unchanged file was rewritten");
    auto merged = kestrovan::json_text::parse(after);
    if (!merged || !merged->is_object())
        fail("the merged file is not a JSON object");
    // A missing member is created as null by the subscript, so it shows up here as a difference
    // from the entry.
    if ((*merged)["mcpServers"]["kv"] != entry)
        fail("the merged file lacks the entry");
    // Old bytes that are not a JSON object, such as an empty file, have no members to compare.
    if (auto before = kestrovan::json_text::parse(bytes); before && before->is_object()) {
        for (const auto& [key, value] : before->items()) {
            if (key == "mcpServers") {
                // An old "mcpServers" that is not an object holds no server entries to look for.
                if (!value.is_object())
                    continue;
                // "kv" is left out because the merge may replace it; the other servers must keep
                // their values.
                for (const auto& [name, server] : value.items())
                    if (name != "kv" && (*merged)["mcpServers"][name] != server)
                        fail("another server entry changed");
            } else if ((*merged)[key] != value) {
                fail("another member changed");
            }
        }
    }
    return 0;
}
