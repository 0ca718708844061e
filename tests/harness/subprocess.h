// SPDX-License-Identifier: GPL-2.0-or-later
// Runs child processes and collects what they print.
#pragma once

#include <cstddef>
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

// Runs the commands, at most at_most of them at once (0: every one at
// once), and waits for all of them. Throws std::runtime_error when a
// command cannot be started.
std::vector<Result> run_all(const std::vector<Command> &commands, std::size_t at_most = 0);
Result run(const Command &command);

} // namespace kestrom::harness

namespace kestrom::harness {

// A process that runs while the test does something else.
class Background {
public:
    // Starts the command; its standard error is read by wait_for_stderr.
    explicit Background(const Command &command);
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    // Reads standard error until it contains text (true) or the process
    // closes it or the seconds pass (false).
    bool wait_for_stderr(const std::string &text, int seconds);
    // Sends the signal and waits for the process; returns its exit status.
    int stop(int signal);
    const std::string &stderr_text() const { return err_; }

private:
    int pid_ = -1;
    int err_fd_ = -1;
    std::string err_;
};

} // namespace kestrom::harness
