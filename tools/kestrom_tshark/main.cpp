// SPDX-License-Identifier: GPL-2.0-or-later
// Decodes one capture with several tshark processes and prints what one
// tshark would for the figures that add up. See --help.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../command_line.h"
#include "merge.h"
#include "split.h"

namespace fs = std::filesystem;
using kestrom::tools::number;
using kestrom::tools::UsageError;

namespace {

const char kUsage[] = R"(usage: kestrom_tshark -j N -r CAPTURE [options]

Decodes one capture with N tshark processes at once and prints what one
tshark would print for the Kestrom Protocol XML statistics tree, the expert
summary and the exported documents. The capture is split into N shards in
one pass, every TCP connection whole in one shard; GNU parallel runs one
tshark on each; their figures are added up.

  -r FILE                  the capture to decode (required)
  -j N                     decode with N tshark processes (1 or more)
  -q                       accepted, as tshark's: the packet list is never
                           printed (it cannot be put together from shards)
  -Y FILTER                display filter, given to every tshark
  -z ksmxml,tree[,FILTER]  the statistics tree, as tshark prints it (the
                           Burst Rate and Burst Start columns left blank)
  -z expert[,LEVEL][,FILTER]
                           the expert summary, as tshark prints it
  --export-objects ksmxml,DIR
                           saves every document in DIR, named with the
                           capture's frame numbers
  --sshlogin LOGINS        run the shards on these machines (GNU parallel's
                           --sshlogin: "4/host1,4/host2,:"); each needs tshark
                           and the plugin; shards are copied there and back
  --times                  print how long the split, the decodes and the
                           merge took, on standard error
  --keep DIR               work in DIR and keep the shards, what each decode
                           printed and each shard's frame numbers in the
                           capture, one a line (DIR/shard-K.*)
  -h, --help               this text

A capture of one TCP connection is decoded by one tshark, whatever N is.
KESTROM_TSHARK names the tshark to run (default: tshark on the PATH).

Exit status: 0 done; 1 a decode failed; 2 a bad command line; 3 the
capture cannot be read; 4 it is not a capture; 5 it holds no TCP; 6 a
shard cannot be written.
)";

constexpr int kExitDecode = 1;
constexpr int kExitUsage = 2;

struct Options {
    std::string capture;
    unsigned jobs = 0;
    std::string display_filter;
    bool tree = false;
    std::string tree_filter;
    bool expert = false;
    kestrom::merge::Level expert_level = kestrom::merge::Level::comment;
    std::string expert_filter;
    bool tree_first = false; // -z ksmxml,tree came before -z expert
    std::string objects_dir;
    std::string sshlogin;
    std::string keep_dir;
    bool times = false;
    bool help = false;
};

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void parse_z(const std::string &arg, Options &o)
{
    if (arg == "ksmxml,tree" || starts_with(arg, "ksmxml,tree,")) {
        if (o.tree)
            throw UsageError("-z ksmxml,tree is given twice");
        o.tree = true;
        o.tree_first = !o.expert;
        if (arg.size() > 11)
            o.tree_filter = arg.substr(12);
        return;
    }
    if (arg == "expert" || starts_with(arg, "expert,")) {
        if (o.expert)
            throw UsageError("-z expert is given twice");
        o.expert = true;
        std::string rest = arg.size() > 6 ? arg.substr(7) : "";
        // As tshark reads it: an optional level, then an optional filter.
        static const std::pair<const char *, kestrom::merge::Level> levels[] = {
            {"error", kestrom::merge::Level::error},
            {"warn", kestrom::merge::Level::warn},
            {"note", kestrom::merge::Level::note},
            {"chat", kestrom::merge::Level::chat},
            {"comment", kestrom::merge::Level::comment}};
        for (const auto &[name, level] : levels) {
            const std::string n = name;
            if (lower(rest.substr(0, n.size())) == n &&
                (rest.size() == n.size() || rest[n.size()] == ',')) {
                o.expert_level = level;
                rest = rest.size() > n.size() ? rest.substr(n.size() + 1) : "";
                break;
            }
        }
        o.expert_filter = rest;
        return;
    }
    throw UsageError("-z " + arg +
                     " cannot be added up from shards; only -z ksmxml,tree and -z expert can");
}

Options parse(int argc, char **argv)
{
    Options o;
    bool have_jobs = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            o.help = true;
        } else if (arg == "-r") {
            o.capture = value();
        } else if (arg == "-j") {
            const std::string v = value();
            if (v == "0")
                throw UsageError("-j takes a number of tshark processes of 1 or more, not 0");
            o.jobs = static_cast<unsigned>(number("-j", v, 1, 1024));
            have_jobs = true;
        } else if (arg == "-q") {
        } else if (arg == "-Y") {
            o.display_filter = value();
        } else if (arg == "-z") {
            parse_z(value(), o);
        } else if (arg == "--export-objects") {
            const std::string v = value();
            if (!starts_with(v, "ksmxml,") || v.size() == 7)
                throw UsageError("--export-objects takes ksmxml,DIR, not '" + v + "'");
            o.objects_dir = v.substr(7);
        } else if (arg == "--sshlogin") {
            o.sshlogin = value();
            // ':' runs jobs here, where the shards would not be copied to
            // the folder GNU parallel gives them.
            std::stringstream logins(o.sshlogin);
            for (std::string login; std::getline(logins, login, ',');)
                if (login == ":" ||
                    (login.size() > 2 && login.compare(login.size() - 2, 2, "/:") == 0))
                    throw UsageError("--sshlogin: name this machine as the others are "
                                     "(localhost), not ':'");
        } else if (arg == "--times") {
            o.times = true;
        } else if (arg == "--keep") {
            o.keep_dir = value();
        } else {
            throw UsageError("unknown option " + arg);
        }
    }
    if (o.help)
        return o;
    if (o.capture.empty())
        throw UsageError("-r CAPTURE is required");
    if (!have_jobs)
        throw UsageError("-j N is required");
    return o;
}

// The text in single quotes for the shell.
std::string quoted(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts argv in dir; returns its process id, or -1.
pid_t spawn(const std::vector<std::string> &argv, const std::string &dir)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // GNU parallel runs in the work folder: a relative TMPDIR would be lost.
    if (const char *tmp = std::getenv("TMPDIR"); tmp && *tmp)
        setenv("TMPDIR", fs::absolute(tmp).c_str(), 1);
    if (chdir(dir.c_str()) != 0)
        _exit(127);
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "kestrom_tshark: cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
}

// Its exit status, or 128 + the signal that ended it.
int wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

bool on_path(const std::string &program)
{
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0;
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string d;
    while (std::getline(dirs, d, ':'))
        if (!d.empty() && access(d.append("/").append(program).c_str(), X_OK) == 0)
            return true;
    return false;
}

struct Job {
    std::string input; // the capture it decodes
    std::string name;  // its outputs: NAME.out, NAME.err, NAME.objects
    kestrom::merge::FrameMap frames;
    kestrom::merge::StreamMap streams;
    std::uint64_t bytes = 0;
};

// The script that decodes one shard, in the work folder.
void write_job_script(const Options &o, const std::string &path)
{
    std::string cmd = "exec \"${KESTROM_TSHARK:-tshark}\" -r \"$1\" -q";
    if (!o.display_filter.empty())
        cmd += " -Y " + quoted(o.display_filter);
    // In the user's order: tshark prints the later one first.
    std::vector<std::string> z;
    const std::string tree = "ksmxml,parts" + (o.tree_filter.empty() ? "" : "," + o.tree_filter);
    const std::string expert =
        "ksmxml,expert-parts" + (o.expert_filter.empty() ? "" : "," + o.expert_filter);
    if (o.tree && o.tree_first)
        z.push_back(tree);
    if (o.expert)
        z.push_back(expert);
    if (o.tree && !o.tree_first)
        z.push_back(tree);
    for (const std::string &a : z)
        cmd += " -z " + quoted(a);
    if (!o.objects_dir.empty())
        cmd += " --export-objects ksmxml,\"$2.objects\"";
    cmd += " >\"$2.out\" 2>\"$2.err\"";
    std::ofstream f(path);
    f << "#!/bin/sh\n"
      << "# SPDX-License-Identifier: GPL-2.0-or-later\n"
      << "# Decodes one shard (\"$1\") for kestrom_tshark; its outputs are named \"$2\".*\n"
      << (o.objects_dir.empty() ? "" : "mkdir -p \"$2.objects\" || exit 1\n") << cmd << "\n";
    f.close();
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// GNU parallel's command line: one job a line of jobs.txt (shard, name).
std::vector<std::string> parallel_argv(const Options &o, const std::string &script)
{
    std::vector<std::string> argv = {"parallel",   "--will-cite", "--halt",
                                     "now,fail=1", "--colsep",    "\t"};
    if (isatty(STDERR_FILENO))
        argv.emplace_back("--bar");
    if (o.sshlogin.empty()) {
        argv.insert(argv.end(), {"-j", std::to_string(o.jobs)});
    } else {
        // Each machine gets its shard and the script, and sends the outputs back.
        // The script goes to the same absolute path there, the shard into a
        // folder of its own.
        argv.insert(argv.end(), {"--sshlogin", o.sshlogin, "--workdir", "...", "--basefile", script,
                                 "--transferfile", "{1}", "--return", "{2}.out", "--return",
                                 "{2}.err", "--cleanup"});
        if (!o.objects_dir.empty())
            argv.insert(argv.end(), {"--return", "{2}.objects"});
    }
    argv.insert(argv.end(), {"--joblog", "jobs.log", o.sshlogin.empty() ? "./job.sh" : script,
                             "{1}", "{2}", "::::", "jobs.txt"});
    return argv;
}

int fail(int status, const std::string &message)
{
    std::fprintf(stderr, "kestrom_tshark: %s\n", message.c_str());
    return status;
}

// The work folder to remove when a signal ends the run (a shard can be as
// large as the capture), and the handler that does it with calls that are
// safe in a signal handler only.
char interrupted_work_dir[4096];
// GNU parallel, while it runs: it stops its jobs on SIGINT.
volatile sig_atomic_t running_parallel = 0;

void remove_work_dir_and_die(int sig)
{
    if (running_parallel > 0) {
        kill(static_cast<pid_t>(running_parallel), SIGINT);
        waitpid(static_cast<pid_t>(running_parallel), nullptr, 0);
    }
    if (interrupted_work_dir[0] != '\0') {
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/rm", "rm", "-rf", interrupted_work_dir, static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    std::signal(sig, SIG_DFL);
    raise(sig);
}

class WorkDir {
public:
    explicit WorkDir(const std::string &keep)
    {
        if (!keep.empty()) {
            path_ = fs::absolute(keep).string();
            fs::create_directories(path_);
            keep_ = true;
            return;
        }
        const char *tmp = std::getenv("TMPDIR");
        std::string templ =
            fs::absolute(tmp && *tmp ? tmp : "/tmp").string() + "/kestrom_tshark.XXXXXX";
        if (mkdtemp(templ.data()) == nullptr || templ.size() >= sizeof interrupted_work_dir)
            return;
        path_ = templ;
        std::memcpy(interrupted_work_dir, path_.c_str(), path_.size() + 1);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            std::signal(sig, remove_work_dir_and_die);
    }
    ~WorkDir()
    {
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            std::signal(sig, SIG_DFL);
        interrupted_work_dir[0] = '\0';
        std::error_code ec;
        if (!keep_ && !path_.empty())
            fs::remove_all(path_, ec);
    }
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
    bool keep_ = false;
};

int decode(const Options &o)
{
    const char *tshark_env = std::getenv("KESTROM_TSHARK");
    const std::string tshark = tshark_env && *tshark_env ? tshark_env : "tshark";
    if (!on_path(tshark))
        return fail(kExitDecode,
                    "cannot find " + tshark + " (install tshark, or set KESTROM_TSHARK)");
    if (!on_path("parallel"))
        return fail(kExitDecode, "cannot find GNU parallel (install the Debian package parallel)");

    WorkDir work(o.keep_dir);
    if (work.path().empty())
        return fail(kExitDecode, std::string("cannot make a work folder: ") + std::strerror(errno));

    using Clock = std::chrono::steady_clock;
    const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    // This process's CPU time: the split's, whatever the decodes do meanwhile.
    const auto cpu = []() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    const double cpu0 = cpu();
    const Clock::time_point t0 = Clock::now();
    kestrom::split::Split split;
    std::vector<Job> jobs;
    kestrom::merge::Time start;
    const std::vector<std::string> argv = parallel_argv(o, work.path() + "/job.sh");
    pid_t parallel = -1;
    int status = -1;
    auto start_jobs = [&]() {
        write_job_script(o, work.path() + "/job.sh");
        std::ofstream list(work.path() + "/jobs.txt");
        for (const Job &j : jobs)
            list << j.input << '\t' << j.name << '\n';
        list.close();
        parallel = spawn(argv, work.path());
        running_parallel = parallel;
        return parallel > 0;
    };
    auto shard_job = [](const std::string &path, std::size_t i) {
        Job j;
        j.input = fs::path(path).filename().string();
        j.name = "shard-" + std::to_string(i + 1);
        return j;
    };
    // What the decodes said on standard error, each line once.
    auto forward_stderr = [&]() {
        std::set<std::string> said;
        for (const Job &j : jobs) {
            std::istringstream err(read_file(fs::path(work.path()) / (j.name + ".err")));
            std::string line;
            while (std::getline(err, line))
                if (!line.empty() && said.insert(line).second)
                    std::fprintf(stderr, "%s\n", line.c_str());
        }
    };
    if (o.jobs > 1) {
        // Decoded as they are split, through named pipes, when the shards
        // need not be kept or sent elsewhere.
        kestrom::split::Streaming streaming;
        streaming.start = [&](const std::vector<std::string> &paths) {
            for (std::size_t i = 0; i < paths.size(); ++i)
                jobs.push_back(shard_job(paths[i], i));
            return start_jobs();
        };
        streaming.running = [&]() {
            if (waitpid(parallel, &status, WNOHANG) == 0)
                return true;
            parallel = -1;
            running_parallel = 0;
            return false;
        };
        const bool stream = o.sshlogin.empty() && o.keep_dir.empty();
        const kestrom::split::Outcome r = kestrom::split::split_capture(
            o.capture, o.jobs, work.path(), split, stream ? &streaming : nullptr);
        if (r.failure != kestrom::split::Failure::none) {
            if (parallel > 0) {
                status = wait_for(parallel);
                running_parallel = 0;
            } else if (split.streamed && WIFEXITED(status)) {
                status = WEXITSTATUS(status);
            }
            if (split.streamed && status != 0) {
                // A decode ended before its shard was written: that is the news.
                forward_stderr();
                return fail(kExitDecode, "a decode failed (GNU parallel exited with " +
                                             std::to_string(status) + ")");
            }
            return fail(static_cast<int>(r.failure), r.message);
        }
        start = {split.first_secs, split.first_nsecs};
        if (split.streamed) {
            for (std::size_t i = 0; i < split.shards.size(); ++i) {
                jobs[i].frames = std::move(split.shards[i].frames);
                jobs[i].streams = std::move(split.shards[i].streams);
            }
        } else if (split.shards.size() > 1) {
            for (std::size_t i = 0; i < split.shards.size(); ++i) {
                Job j = shard_job(split.shards[i].path, i);
                j.frames = std::move(split.shards[i].frames);
                j.streams = std::move(split.shards[i].streams);
                j.bytes = split.shards[i].bytes;
                jobs.push_back(std::move(j));
            }
        } else {
            for (const kestrom::split::Shard &sh : split.shards)
                fs::remove(sh.path);
            std::fprintf(stderr,
                         "kestrom_tshark: %s holds one TCP connection: it is decoded by one "
                         "tshark\n",
                         o.capture.c_str());
        }
    } else {
        const kestrom::split::Outcome r =
            kestrom::split::check_capture(o.capture, start.secs, start.nsecs);
        if (r.failure != kestrom::split::Failure::none)
            return fail(static_cast<int>(r.failure), r.message);
    }
    if (jobs.empty()) {
        Job j;
        j.input = fs::absolute(o.capture).string();
        j.name = "shard-1";
        jobs.push_back(std::move(j));
    }
    if (!o.keep_dir.empty())
        for (const Job &j : jobs) {
            // Line K: the capture's number of the shard's frame K.
            std::ofstream map(work.path() + "/" + j.name + ".frames");
            for (std::uint32_t f : j.frames)
                map << f << '\n';
        }
    const Clock::time_point t1 = Clock::now();
    if (o.times)
        std::fprintf(stderr,
                     "kestrom_tshark: split %.3f s (%.3f s of CPU)%s: %zu TCP connections in %zu "
                     "shards\n",
                     secs(t1 - t0), cpu() - cpu0, split.streamed ? " while decoding" : "",
                     split.connections, jobs.size());
    if (!split.streamed) {
        // The largest first, so that the last to start are the shortest.
        std::stable_sort(jobs.begin(), jobs.end(),
                         [](const Job &a, const Job &b) { return a.bytes > b.bytes; });
        if (!start_jobs())
            return fail(kExitDecode,
                        std::string("cannot run GNU parallel: ") + std::strerror(errno));
    }
    if (parallel > 0) {
        status = wait_for(parallel);
        running_parallel = 0;
    } else if (WIFEXITED(status)) {
        status = WEXITSTATUS(status);
    }
    const Clock::time_point t2 = Clock::now();

    forward_stderr();
    if (status != 0)
        return fail(kExitDecode,
                    "a decode failed (GNU parallel exited with " + std::to_string(status) + ")");

    kestrom::merge::Tree tree;
    std::vector<kestrom::merge::ExpertEntry> experts;
    for (const Job &j : jobs) {
        const std::string out = read_file(fs::path(work.path()) / (j.name + ".out"));
        std::string error;
        if (o.tree && !kestrom::merge::add_tree(out, j.frames, j.streams, tree, error))
            return fail(kExitDecode, j.name + ": " + error +
                                         " (does this tshark load the plugin of this build?)");
        if (o.expert && !kestrom::merge::add_experts(out, j.frames, experts, error))
            return fail(kExitDecode, j.name + ": " + error);
    }
    if (!o.objects_dir.empty()) {
        std::error_code ec;
        fs::create_directories(o.objects_dir, ec);
        for (const Job &j : jobs) {
            const fs::path from = fs::path(work.path()) / (j.name + ".objects");
            if (!fs::is_directory(from))
                continue;
            for (const auto &entry : fs::directory_iterator(from)) {
                const fs::path to =
                    fs::path(o.objects_dir) /
                    kestrom::merge::renumber_object(entry.path().filename().string(), j.frames);
                fs::rename(entry.path(), to, ec);
                if (ec) {
                    fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, ec);
                    if (ec)
                        return fail(kExitDecode,
                                    "cannot write " + to.string() + ": " + ec.message());
                }
            }
        }
    }
    // tshark prints the last -z first.
    std::string text;
    const std::string tree_text = o.tree ? kestrom::merge::format_tree(tree, start) : "";
    const std::string expert_text =
        o.expert ? kestrom::merge::format_experts(std::move(experts), o.expert_level) : "";
    text = o.tree_first ? expert_text + tree_text : tree_text + expert_text;
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (o.times) {
        // Each tshark's own time, from GNU parallel's job log.
        std::istringstream log(read_file(fs::path(work.path()) / "jobs.log"));
        std::string line;
        std::getline(log, line);
        double shortest = 0, longest = 0;
        bool any = false;
        while (std::getline(log, line)) {
            std::istringstream cols(line);
            std::string seq, host, started, runtime;
            std::getline(cols, seq, '\t');
            std::getline(cols, host, '\t');
            std::getline(cols, started, '\t');
            std::getline(cols, runtime, '\t');
            const double t = std::atof(runtime.c_str());
            shortest = any ? std::min(shortest, t) : t;
            longest = any ? std::max(longest, t) : t;
            any = true;
        }
        std::fprintf(stderr,
                     "kestrom_tshark: decodes %.3f s (each tshark %.3f to %.3f s), merge %.3f s\n",
                     secs(t2 - t1), shortest, longest, secs(Clock::now() - t2));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "kestrom_tshark: %s\n(kestrom_tshark --help lists the options)\n",
                     e.what());
        return kExitUsage;
    }
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // A decode that stops reading its shard is reported, not fatal.
    std::signal(SIGPIPE, SIG_IGN);
    int status = 0;
    try {
        status = decode(o);
    } catch (const std::exception &e) {
        status = fail(kExitDecode, e.what());
    }
    // Everything of ours is written and removed by now. The libraries that
    // wiretap loads are left without their exit handlers: one of them
    // (p11-kit's) can deadlock in its destructor when a sanitizer runtime is
    // preloaded, as the sanitized test runs do.
    std::cout.flush();
    std::fflush(nullptr);
    _exit(status);
}
