// Runs child processes and collects what they print.
#pragma once

#include <string>
#include <vector>

namespace kestrom::harness {

struct Command {
    std::vector<std::string> argv;
    // NAME=value entries added to (or replacing those of) this environment.
    std::vector<std::string> env;
};

struct Result {
    int exit_status = -1; // the exit code, or 128 + signal number
    std::string out;
    std::string err;
};

// Starts every command at once and waits for all of them. Throws
// std::runtime_error when a command cannot be started.
std::vector<Result> run_all(const std::vector<Command> &commands);
Result run(const Command &command);

} // namespace kestrom::harness
