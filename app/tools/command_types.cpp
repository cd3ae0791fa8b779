// Prints the command table as the web UI's TypeScript module
// (ui/src/commands.ts); `make command-types` writes it there.
#include "kestrovan/app/commands.hpp"

#include <iostream>

int main() {
    std::cout << kestrovan::app::command_table_typescript();
    return std::cout.good() ? 0 : 1;
}
