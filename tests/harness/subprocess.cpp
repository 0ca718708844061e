// SPDX-License-Identifier: GPL-2.0-or-later
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <stdexcept>

// Starts child processes with fork and exec, and collects what they print through pipes. run_all
// spawns commands up to a limit, drains the pipes of the running ones in one poll loop and waits
// for a child once both its pipes are closed, which frees a place for the next command; run does
// the same for a single one. Background keeps one process going beside the caller, with just its
// standard error piped, until stop or the destructor ends it. Both ways go through start, so the
// environment, the null standard input and the status 127 of a failed exec are the same.
extern char **environ;

namespace kestrom::harness {

namespace {

struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};

std::vector<std::string> merged_environment(const std::vector<std::string> &extra)
{
    // Keyed by name so that a later entry replaces an earlier one: with PATH=/bin inherited and
    // PATH=/opt in extra, the one PATH that is left is /opt.
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        vars[entry.substr(0, entry.find('='))] = entry;
    }
    for (const std::string &entry : extra)
        vars[entry.substr(0, entry.find('='))] = entry;
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (auto &[name, entry] : vars)
        out.push_back(entry);
    return out;
}

// Starts the command with standard input from /dev/null and its output on
// out_fd (or /dev/null when -1) and err_fd.
pid_t start(const Command &command, int out_fd, int err_fd)
{
    if (command.argv.empty())
        throw std::invalid_argument("empty command");
    // Everything the child needs is built before fork.
    std::vector<std::string> env = merged_environment(command.env);
    // The pointers lead into command.argv and env, which live until the exec. execvpe finds the
    // end of each array by a null pointer, hence the extra place.
    std::vector<char *> argv;
    argv.reserve(command.argv.size() + 1);
    for (const std::string &a : command.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // The copies that dup2 makes stay open over the exec, while the pipe ends, opened with
        // O_CLOEXEC, do not leak into the command.
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(out_fd >= 0 ? out_fd : devnull, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        execvpe(argv[0], argv.data(), envp.data());
        // Reached just when the exec failed. The reason goes to the parent as the child's standard
        // error, and _exit leaves out the exit handlers and stdio buffers copied from the parent.
        const char *why = std::strerror(errno);
        (void)!write(STDERR_FILENO, why, std::strlen(why));
        _exit(127);
    }
    return pid;
}

Child spawn(const Command &command)
{
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const pid_t pid = start(command, out_pipe[1], err_pipe[1]);
    // The parent has to drop its write ends: while one is open, read does not report the end of
    // the pipe and run_all would wait forever.
    close(out_pipe[1]);
    close(err_pipe[1]);
    return {pid, out_pipe[0], err_pipe[0]};
}

} // namespace

std::vector<Result> run_all(const std::vector<Command> &commands, std::size_t at_most)
{
    if (at_most == 0)
        at_most = commands.size();
    std::vector<Child> children(commands.size());
    std::vector<Result> results(commands.size());
    std::size_t started = 0;
    std::size_t running = 0;
    // Waits again when a signal interrupts the wait. A child ended by SIGKILL (9) is reported as
    // 128 + 9 = 137, as a shell does.
    const auto reap = [&](std::size_t i) {
        int status = 0;
        while (waitpid(children[i].pid, &status, 0) < 0 && errno == EINTR) {
        }
        results[i].exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        --running;
    };

    // Drain every pipe until all are closed, so that no child blocks on a full pipe.
    for (;;) {
        while (running < at_most && started < commands.size()) {
            children[started] = spawn(commands[started]);
            ++started;
            ++running;
        }
        // Built anew on each pass, because pipes close and children start between polls. The four
        // vectors run in parallel: entry k is an open pipe, the string it fills, the field set to
        // -1 at its end, and the index of its child.
        std::vector<pollfd> fds;
        std::vector<std::string *> sinks;
        std::vector<int *> owners;
        std::vector<std::size_t> child_of;
        for (std::size_t i = 0; i < started; ++i) {
            for (auto [fd, sink] : {std::pair{&children[i].out_fd, &results[i].out},
                                    std::pair{&children[i].err_fd, &results[i].err}}) {
                if (*fd < 0)
                    continue;
                fds.push_back({*fd, POLLIN, 0});
                sinks.push_back(sink);
                owners.push_back(fd);
                child_of.push_back(i);
            }
        }
        if (fds.empty())
            break;
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        char buffer[65536];
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0)
                continue;
            const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[k].fd);
                *owners[k] = -1;
                // Both pipes closed: the child is done printing; its place
                // goes to the next command.
                const Child &c = children[child_of[k]];
                if (c.out_fd < 0 && c.err_fd < 0)
                    reap(child_of[k]);
            }
        }
    }
    return results;
}

Result run(const Command &command)
{
    return run_all({command}).front();
}

} // namespace kestrom::harness

namespace kestrom::harness {

Background::Background(const Command &command)
{
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pid_ = start(command, -1, err_pipe[1]);
    close(err_pipe[1]);
    err_fd_ = err_pipe[0];
}

Background::~Background()
{
    if (pid_ > 0)
        stop(SIGKILL);
}

bool Background::wait_for_stderr(const std::string &text, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // All the text gathered so far is searched each time, so a match that is split over two reads,
    // or came in during an earlier call, is found.
    while (err_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || err_fd_ < 0)
            return false;
        pollfd p{err_fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(err_fd_, buffer, sizeof buffer);
        if (n <= 0) {
            close(err_fd_);
            err_fd_ = -1;
        } else {
            err_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return true;
}

int Background::stop(int signal)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, signal);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // From here a second stop returns -1 and the destructor does nothing, so the id is not
    // signalled again after the process has been waited for.
    pid_ = -1;
    if (err_fd_ >= 0) {
        // What the process wrote last is still in the pipe; it is added to err_ so that
        // stderr_text can show it after the stop.
        char buffer[4096];
        for (ssize_t n; (n = read(err_fd_, buffer, sizeof buffer)) > 0;)
            err_.append(buffer, static_cast<std::size_t>(n));
        close(err_fd_);
        err_fd_ = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace kestrom::harness
