// The UI process's own cost of the two broker commands the signed-in app runs
// most: the poll (`list_pending`, with 5 requests waiting) and the verdict
// (`submit_verdict_cmd`), run through the application's dispatcher as the
// page runs them, against a running development broker (command-cost.sh
// starts one). Under callgrind each phase is dumped on its own ("polls",
// "verdicts"), so the instructions per command can be read from the dumps;
// the wall time per command is printed either way.
//
// Usage: kestrovan_command_cost ORIGIN USER_TOKEN fresh|pooled POLLS VERDICTS
//   fresh:  a new transport with its own libcurl handle per call
//   pooled: transports from one connection pool, as the app makes them
#include "../tests/app/fakes.hpp"
#include "kestrovan/app/application.hpp"
#include "kestrovan/app/http_transports.hpp"
#include "kestrovan/app/memory_keychain.hpp"
#include "kestrovan/http.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

using namespace kestrovan;

namespace {

class FreshTransports final : public app::TransportFactory {
public:
    std::unique_ptr<http::Transport> make() override {
        return std::make_unique<http::HttpTransport>();
    }
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "command_cost: %s\n", what.c_str());
    std::exit(1);
}

nlohmann::ordered_json call(app::Application& application, std::string_view name,
                            const nlohmann::json& args) {
    // The poll and the verdict run on a worker and reply from there.
    std::promise<app::CommandResult> reply;
    auto answer = reply.get_future();
    application.dispatch(name, args, "main",
                         [&reply](app::CommandResult r) { reply.set_value(std::move(r)); });
    std::optional<app::CommandResult> result = answer.get();
    if (!*result)
        fail(std::string(name) + ": " + result->error());
    return std::move(**result);
}

void queue(const std::string& origin, int count, const std::string& tag) {
    http::HttpTransport transport;
    for (int i = 0; i < count; ++i) {
        const std::string body = R"({"plugin":"bench","action":")" + tag + std::to_string(i) +
                                 R"(","summary":"Bench )" + tag + std::to_string(i) + R"("})";
        auto r = transport.request("POST", origin + "/dev/requests", std::nullopt, body);
        if (!r || r->status != 200)
            fail("cannot queue a request");
    }
}

// Wall and CPU (user + system, all threads) time of this process.
struct Clocks {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu_ms = process_cpu_ms();

    static double process_cpu_ms() {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    }
    // "W ms wall, C ms CPU" per one of `count` operations since the start.
    std::string per(int count) const {
        const double wall_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall)
                .count();
        char text[64];
        std::snprintf(text, sizeof text, "%.2f ms wall, %.2f ms CPU", wall_ms / count,
                      (process_cpu_ms() - cpu_ms) / count);
        return text;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 6)
        fail("usage: kestrovan_command_cost ORIGIN USER_TOKEN fresh|pooled POLLS VERDICTS");
    const std::string origin = argv[1];
    const std::string user_token = argv[2];
    const std::string mode = argv[3];
    const int polls = std::atoi(argv[4]);
    const int verdicts = std::atoi(argv[5]);

    app::MemoryKeychain keychain;
    app::testing::FakeShell shell;
    app::testing::ScriptedPresence presence;
    std::unique_ptr<app::TransportFactory> transports;
    if (mode == "pooled")
        transports = std::make_unique<app::HttpTransports>();
    else
        transports = std::make_unique<FreshTransports>();
    app::Application application(app::Platform{keychain, shell, *transports, presence});

    const auto enrolled = call(
        application, "enroll_device_cmd",
        {{"origin", origin}, {"userToken", user_token}, {"label", "command cost"}, {"stepUp", ""}});
    const std::string device_id = enrolled.at("device_id").get<std::string>();

    // Polls with 5 requests waiting, as in the idle measurement.
    queue(origin, 5, "idle_");
    call(application, "list_pending", {{"origin", origin}}); // warms up, not counted
    CALLGRIND_ZERO_STATS;
    const Clocks poll_start;
    for (int i = 0; i < polls; ++i)
        call(application, "list_pending", {{"origin", origin}});
    const std::string poll_time = poll_start.per(polls);
    CALLGRIND_DUMP_STATS_AT("polls");

    queue(origin, verdicts + 1, "verdict_");
    const auto pending = call(application, "list_pending", {{"origin", origin}});
    std::vector<nlohmann::ordered_json> items;
    for (const auto& item : pending.at("items"))
        if (item.at("payload").at("action").get<std::string>().starts_with("verdict_"))
            items.push_back(item);
    if (items.size() != static_cast<std::size_t>(verdicts + 1))
        fail("the queued requests are not all pending");
    const auto approve = [&](const nlohmann::ordered_json& item) {
        call(application, "submit_verdict_cmd",
             {{"origin", origin},
              {"deviceId", device_id},
              {"requestId", item.at("request_id")},
              {"payloadHash", item.at("payload_hash")},
              {"profileId", item.at("profile_id")},
              {"hostInstance", item.at("host_instance")},
              {"nonce", item.at("payload").at("nonce")},
              {"decision", "approve"}});
    };
    approve(items[0]); // warms up, not counted
    CALLGRIND_ZERO_STATS;
    const Clocks verdict_start;
    for (int i = 1; i <= verdicts; ++i)
        approve(items[static_cast<std::size_t>(i)]);
    const std::string verdict_time = verdict_start.per(verdicts);
    CALLGRIND_DUMP_STATS_AT("verdicts");

    std::printf("%s: per poll %s; per verdict %s\n", mode.c_str(), poll_time.c_str(),
                verdict_time.c_str());
    return 0;
}
