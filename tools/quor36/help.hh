// The client's usage texts.
#pragma once

namespace quor36_cli {

// Prints the usage of _subcommand (null: of the whole client) on standard output; returns 0.
int print_help(const char* _subcommand);

}  // namespace quor36_cli
