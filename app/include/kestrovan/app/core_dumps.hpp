#pragma once
// Keeps the process's memory (device key, tokens) out of core dumps.
#include <expected>
#include <string>

namespace kestrovan::app {

// Marks the process as not dumpable and sets its core-file size limit (soft
// and hard) to zero, so that a crash leaves no copy of its memory on disk.
// Called first thing by each executable; an error names the failing call.
std::expected<void, std::string> forbid_core_dumps();

} // namespace kestrovan::app
