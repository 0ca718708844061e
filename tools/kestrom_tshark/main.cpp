// SPDX-License-Identifier: GPL-2.0-or-later
// Decodes one capture with several tshark processes and prints what one
// tshark would for the figures that add up. See --help.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

  -r FILE                  the capture to decode (required); a pipe or -
                           (standard input) is first read into a file
  -j N                     decode with N tshark processes (1 or more; no
                           more than the open-file limit allows)
  -q                       accepted, as tshark's: the packet list is never
                           printed (it cannot be put together from shards)
  -Y FILTER                display filter, checked as tshark checks it (with
                           -q it changes no statistics)
  -z ksmxml,tree[,FILTER]  the statistics tree, as tshark prints it (the
                           Burst Rate and Burst Start columns left blank)
  -z expert[,LEVEL][,FILTER]
                           the expert summary, as tshark prints it
  --export-objects ksmxml,DIR
                           saves every document in DIR, named with the
                           capture's frame numbers; a name already taken
                           there gets (1), (2)... as tshark does
  --sshlogin LOGINS        run the shards on these machines (GNU parallel's
                           --sshlogin: "4/host1,4/alice@host2"); each needs
                           tshark with the same plugin version for the same
                           host version, checked first; shards are copied
                           there and back, then removed
  --times                  print how long the split, the decodes and the
                           merge took, on standard error
  --keep DIR               work in DIR and keep the shards, what each decode
                           printed and each shard's frame numbers in the
                           capture, one a line (DIR/shard-K.*)
  -h, --help               this text

One tshark decodes the whole capture, whatever N is, when it holds one TCP
connection, when a frame is in an encapsulation the split does not read
(MPLS, for instance), ties together what it put apart or holds a segment
whose TCP stream it cannot be sure of (a refused connection retried, for
instance), or when a -z filter uses a field that a shard does not see as
the capture does (frame numbers, times, stream numbers); a line on
standard error says so.
KESTROM_TSHARK names the tshark to run (default: tshark on the PATH).

Exit status: 0 done; 1 a decode failed; 2 a bad command line; 3 the
capture cannot be read; 4 it is not a capture; 5 it holds no TCP; 6 a shard
cannot be written. A capture cut short, or a filter that tshark refuses,
ends with tshark's own status for it, after what tshark prints then.
)";

constexpr int kExitDecode = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCaptureUnreadable = 3;

// The words of tshark's own line for a capture cut short.
const char kCutShortLine[] = "appears to have been cut short in the middle of a packet";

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
    std::string tree_arg; // -z as given, for tshark's own check of its filter
    std::string expert_arg;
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
        o.tree_arg = arg;
        o.tree_first = !o.expert;
        if (arg.size() > 11)
            o.tree_filter = arg.substr(12);
        return;
    }
    if (arg == "expert" || starts_with(arg, "expert,")) {
        if (o.expert)
            throw UsageError("-z expert is given twice");
        o.expert = true;
        o.expert_arg = arg;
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
    std::string name;  // its outputs: NAME.out, NAME.err, NAME.status, NAME.objects
    kestrom::merge::FrameMap frames;
    kestrom::merge::StreamMap streams;
    std::uint64_t bytes = 0;
};

// The script that decodes one shard, in the work folder. Its tshark's exit
// status goes to NAME.status: tshark exits non-zero when the capture is cut
// short, having printed what it read (2 up to Wireshark 4.4, 14 on 4.6), and
// says so in a line of its own.
// having printed what it read.
void write_job_script(const Options &o, const std::string &path, const std::string &remote_dir)
{
    std::string cmd = "\"${KESTROM_TSHARK:-tshark}\" -r \"$1\" -q";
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
    // In the background, so that its process id is known: the folder of
    // jobs on another machine is cleaned up with the jobs still running
    // there stopped.
    cmd += " >\"$2.out\" 2>\"$2.err\" &\necho $! >\"$2.pid\"\n";
    // On another machine: a decode that starts once its folder is being
    // removed stops itself (the removal first renames the folder, then
    // stops the decodes it lists).
    if (!remote_dir.empty())
        cmd += "[ -d \"$HOME\"/" + remote_dir + " ] || { kill $!; exit 1; }\n";
    cmd += "wait $!";
    std::ofstream f(path);
    f << "#!/bin/sh\n"
      << "# SPDX-License-Identifier: GPL-2.0-or-later\n"
      << "# Decodes one shard (\"$1\") for kestrom_tshark; its outputs are named \"$2\".*\n"
      << (o.objects_dir.empty() ? "" : "mkdir -p \"$2.objects\" || exit 1\n") << cmd << "\n"
      << "s=$?\necho $s >\"$2.status\"\n"
      << "[ $s -ne 0 ] && grep -q '" << kCutShortLine << "' \"$2.err\" && exit 0\nexit $s\n";
    f.close();
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// The logins of --sshlogin, without their numbers of jobs.
std::vector<std::string> logins_of(const std::string &sshlogin)
{
    std::vector<std::string> out;
    std::stringstream logins(sshlogin);
    for (std::string login; std::getline(logins, login, ',');) {
        const std::size_t slash = login.find('/');
        if (slash != std::string::npos)
            login = login.substr(slash + 1);
        if (!login.empty())
            out.push_back(login);
    }
    return out;
}

// GNU parallel's command line: one job a line of jobs.txt (shard, name).
// Jobs on other machines run in remote_dir there (relative to the home
// folder), which holds nothing but their copies of the shards and script.
std::vector<std::string> parallel_argv(const Options &o, unsigned jobs, bool remote,
                                       const std::string &remote_dir)
{
    std::vector<std::string> argv = {"parallel",   "--will-cite", "--halt",
                                     "now,fail=1", "--colsep",    "\t"};
    if (isatty(STDERR_FILENO))
        argv.emplace_back("--bar");
    if (!remote) {
        argv.insert(argv.end(), {"-j", std::to_string(jobs)});
    } else {
        // Each machine gets its shard and the script, and sends the outputs back.
        argv.insert(argv.end(), {"--sshlogin", o.sshlogin, "--workdir", remote_dir, "--basefile",
                                 "job.sh", "--transferfile", "{1}", "--return", "{2}.out",
                                 "--return", "{2}.err", "--return", "{2}.status", "--cleanup"});
        if (!o.objects_dir.empty())
            argv.insert(argv.end(), {"--return", "{2}.objects"});
    }
    argv.insert(argv.end(), {"--joblog", "jobs.log", "./job.sh", "{1}", "{2}", "::::", "jobs.txt"});
    return argv;
}

int fail(int status, const std::string &message)
{
    std::fprintf(stderr, "kestrom_tshark: %s\n", message.c_str());
    return status;
}

// The work folder to remove when a signal ends the run (a shard can be as
// large as the capture), the command that removes the other machines'
// copies, and the handler that does it with calls that are safe in a
// signal handler only.
char interrupted_work_dir[4096];
std::vector<std::string> remote_cleanup_argv;
std::vector<char *> remote_cleanup_args;
// GNU parallel, while it runs: it stops its jobs on SIGINT.
volatile sig_atomic_t running_parallel = 0;

void run_and_wait(char *const *argv, const char *dir)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
        }
        if (dir != nullptr && chdir(dir) != 0)
            _exit(127);
        execvp(argv[0], argv);
        _exit(127);
    }
    if (pid > 0)
        waitpid(pid, nullptr, 0);
}

void remove_work_dir_and_die(int sig)
{
    if (running_parallel > 0) {
        kill(static_cast<pid_t>(running_parallel), SIGINT);
        waitpid(static_cast<pid_t>(running_parallel), nullptr, 0);
    }
    if (!remote_cleanup_args.empty())
        run_and_wait(remote_cleanup_args.data(), "/");
    if (interrupted_work_dir[0] != '\0') {
        char *rm[] = {const_cast<char *>("rm"), const_cast<char *>("-rf"), interrupted_work_dir,
                      nullptr};
        run_and_wait(rm, "/");
    }
    std::signal(sig, SIG_DFL);
    raise(sig);
}

// Removes the work folders on the other machines, now and on a signal.
class RemoteWork {
public:
    RemoteWork(const std::string &sshlogin, const std::string &dir)
    {
        if (sshlogin.empty())
            return;
        remote_cleanup_argv = {
            "parallel",
            "--will-cite",
            "--nonall",
            "--sshlogin",
            sshlogin,
            "mv " + dir + " " + dir +
                ".stopping 2>/dev/null; for k in 1 2; do "
                "for f in " +
                dir +
                ".stopping/*.pid; do [ -f \"$f\" ] && kill "
                "$(cat \"$f\") 2>/dev/null; done; [ $k = 2 ] || sleep 1; done; rm -rf -- " +
                dir + ".stopping " + dir};
        for (std::string &a : remote_cleanup_argv)
            remote_cleanup_args.push_back(a.data());
        remote_cleanup_args.push_back(nullptr);
    }
    ~RemoteWork()
    {
        if (remote_cleanup_args.empty())
            return;
        std::vector<char *> args;
        args.swap(remote_cleanup_args);
        run_and_wait(args.data(), "/");
    }
    RemoteWork(const RemoteWork &) = delete;
    RemoteWork &operator=(const RemoteWork &) = delete;
};

class WorkDir {
public:
    explicit WorkDir(const std::string &keep)
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ =
            fs::absolute(tmp && *tmp ? tmp : "/tmp").string() + "/kestrom_tshark.XXXXXX";
        if (!keep.empty()) {
            path_ = fs::absolute(keep).string();
            std::error_code ec;
            fs::create_directories(path_, ec);
            keep_ = true;
        } else if (mkdtemp(templ.data()) != nullptr && templ.size() < sizeof interrupted_work_dir) {
            path_ = templ;
            std::memcpy(interrupted_work_dir, path_.c_str(), path_.size() + 1);
        }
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

std::string replaced(std::string s, const std::string &from, const std::string &to)
{
    if (from.empty())
        return s;
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// The most jobs the open-file limit lets run at once: GNU parallel keeps
// some four files open a job, the splitter one a shard. The soft limit is
// raised to the hard one first.
unsigned jobs_allowed(unsigned wanted, rlim_t &limit)
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return wanted;
    if (r.rlim_cur < r.rlim_max) {
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            r = raised;
    }
    limit = r.rlim_cur;
    if (r.rlim_cur == RLIM_INFINITY)
        return wanted;
    const rlim_t spare = 64, per_job = 6;
    const rlim_t most = r.rlim_cur > spare + per_job ? (r.rlim_cur - spare) / per_job : 1;
    return static_cast<unsigned>(std::min<rlim_t>(wanted, most));
}

// The first field name of a filter that a shard cannot evaluate as one
// tshark would, or empty. Fields are read as words that begin with a
// letter; the plugin's own fields (but those holding frame numbers) and
// those of a frame's own headers (addresses, ports, flags) hold the same in
// a shard as in the capture, any other word (frame numbers, times, stream
// numbers, a field this list does not know) does not.
std::string unsplittable_field(const std::string &filter)
{
    static const char *const safe_prefixes[] = {
        "kestrom",     "ksmxml",   "eth.",      "vlan.",    "ip.src",     "ip.dst",
        "ip.addr",     "ip.proto", "ipv6.src",  "ipv6.dst", "ipv6.addr",  "tcp.srcport",
        "tcp.dstport", "tcp.port", "tcp.flags", "tcp.len",  "tcp.hdr_len"};
    static const char *const words[] = {"and", "or",  "not", "xor",  "in",       "eq",      "ne",
                                        "gt",  "lt",  "ge",  "le",   "contains", "matches", "any",
                                        "all", "eth", "ip",  "ipv6", "tcp",      "kestrom"};
    std::size_t at = 0;
    while (at < filter.size()) {
        const char c = filter[at];
        if (c == '"') {
            // A string, with its escapes.
            for (++at; at < filter.size() && filter[at] != '"'; ++at)
                if (filter[at] == '\\')
                    ++at;
            ++at;
            continue;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < filter.size() && (std::isalnum(static_cast<unsigned char>(filter[end])) ||
                                       std::strchr("._-:", filter[end]) != nullptr))
            ++end;
        std::string word = filter.substr(at, end - at);
        at = end;
        // Numbers, addresses and byte strings are values.
        if (std::isdigit(static_cast<unsigned char>(word[0])))
            continue;
        if (word.size() > 2 && word.find(':') != std::string::npos &&
            word.find_first_not_of("0123456789abcdefABCDEF:") == std::string::npos)
            continue;
        // The plugin's fields that hold frame numbers.
        if (word == "kestrom.fragment" || word == "kestrom.fragment.error" ||
            word == "kestrom.reassembled.in")
            return word;
        bool ok = false;
        for (const char *w : words)
            ok = ok || lower(word) == w;
        for (const char *prefix : safe_prefixes)
            ok = ok || starts_with(word, prefix);
        if (!ok)
            return word;
    }
    return {};
}

// Copies what a reader gives into a file of the work folder, so that a
// pipe or standard input is read once, by the split, as a file.
bool spool(const std::string &from, const std::string &to, std::string &error)
{
    const int in = from == "-" ? dup(STDIN_FILENO) : open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = "cannot read " + from + ": " + std::strerror(errno);
        return false;
    }
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        error = "cannot write " + to + ": " + std::strerror(errno);
        close(in);
        return false;
    }
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read " + from + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const ssize_t w = write(out, buffer.data() + at, static_cast<std::size_t>(n - at));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                error = "cannot write " + to + ": " + std::strerror(errno);
                ok = false;
                break;
            }
            at += w;
        }
        if (!ok)
            break;
    }
    close(in);
    if (close(out) != 0 && ok) {
        error = "cannot write " + to + ": " + std::strerror(errno);
        ok = false;
    }
    return ok;
}

// tshark's message for a file it cannot create for writing.
std::string open_failure(const std::string &path, int err)
{
    switch (err) {
    case ENOENT: return "The path to the file \"" + path + "\" doesn't exist.";
    case EACCES:
    case EPERM: return "You don't have permission to create or write to the file \"" + path + "\".";
    case ENOSPC:
        return "The file \"" + path +
               "\" could not be created because there is no space left on the file system.";
    default: return "The file \"" + path + "\" could not be created: " + std::strerror(err) + ".";
    }
}

// Moves an exported document into the user's folder under its name, or, as
// tshark does when that is taken, NAME(1).EXT, NAME(2).EXT...: nothing there
// is ever replaced. Returns tshark's message when it cannot be written.
std::string save_object(const fs::path &from, const std::string &dir, const std::string &name)
{
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    for (unsigned n = 0;; ++n) {
        std::string taken = stem;
        taken.append("(").append(std::to_string(n)).append(")").append(ext);
        const std::string to = (fs::path(dir) / (n == 0 ? name : taken)).string();
        if (link(from.c_str(), to.c_str()) == 0) {
            unlink(from.c_str());
            return {};
        }
        if (errno == EEXIST)
            continue;
        // Another file system, or one without links: a copy.
        const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (out < 0) {
            if (errno == EEXIST)
                continue;
            return open_failure(to, errno);
        }
        const std::string data = read_file(from);
        int err = 0;
        for (std::size_t at = 0; at < data.size() && err == 0;) {
            const ssize_t w = write(out, data.data() + at, data.size() - at);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                err = w < 0 ? errno : EIO;
            else
                at += static_cast<std::size_t>(w);
        }
        if (close(out) != 0 && err == 0)
            err = errno;
        if (err != 0)
            return "An error occurred while writing to the file \"" + to +
                   "\": " + std::strerror(err) + ".";
        return {};
    }
}

// Runs argv, standard input from /dev/null, and reads what it writes on
// the descriptor `read` (standard output or error) into text; the other of
// the two goes to the file other_path. Its exit status, or -1.
int run_reading(const std::vector<std::string> &argv, int read_fd, const std::string &other_path,
                std::string &text)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], read_fd);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0)
            dup2(null, STDIN_FILENO);
        const int other = open(other_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (other < 0 || dup2(other, read_fd == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO) < 0)
            _exit(127);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> args;
        args.reserve(argv.size() + 1);
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    return pid > 0 ? wait_for(pid) : -1;
}

// Runs a command line in the shell there and then; its standard output.
std::string output_of(const std::vector<std::string> &argv)
{
    std::string out;
    run_reading(argv, STDOUT_FILENO, "/dev/null", out);
    return out;
}

// Runs argv with its standard output into the file out_path; its exit
// status, and what it wrote on standard error in err.
int status_of(const std::vector<std::string> &argv, const std::string &out_path, std::string &err)
{
    return run_reading(argv, STDERR_FILENO, out_path, err);
}

// What this host's tshark exits with on a capture cut short: tried on a
// capture of one frame header whose frame is missing.
int cut_short_status(const std::string &tshark, const std::string &work_dir)
{
    const unsigned char file[24 + 16] = {0xd4, 0xc3, 0xb2, 0xa1, 2,  0, 4, 0, 0,  0, 0, 0, 0, 0,
                                         0,    0,    0,    0,    4,  0, 1, 0, 0,  0, 0, 0, 0, 0,
                                         0,    0,    0,    0,    60, 0, 0, 0, 60, 0, 0, 0};
    const std::string probe = work_dir + "/cut-short.pcap";
    {
        std::ofstream f(probe, std::ios::binary);
        f.write(reinterpret_cast<const char *>(file), sizeof file);
    }
    std::string err;
    const int status = status_of({tshark, "-r", probe, "-q"}, "/dev/null", err);
    std::error_code ec;
    fs::remove(probe, ec);
    return status > 0 && status < 126 ? status : 2;
}

// The filters of -Y and -z, tried by tshark itself on a capture without
// frames before anything is split: a filter it refuses would otherwise fail
// in every decode, and be told as a failed decode. Its words are passed on
// as they are, with its exit status; a -z filter that tshark only reports
// (its statistics tree does not attach, and it exits 0 without the tree)
// stops the run with status 2, since the tree asked for cannot be printed.
// -1 when tshark takes them all.
int check_filters(const Options &o, const std::string &tshark, const std::string &work_dir)
{
    if (o.display_filter.empty() && o.tree_filter.empty() && o.expert_filter.empty())
        return -1;
    // A pcap file header alone: Ethernet, 262144-byte snapshot length.
    const unsigned char header[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0,
                                      0,    0,    0,    0,    0, 0, 4, 0, 1, 0, 0, 0};
    const std::string empty = work_dir + "/filters.pcap";
    {
        std::ofstream f(empty, std::ios::binary);
        f.write(reinterpret_cast<const char *>(header), sizeof header);
        if (!f)
            return -1; // the decodes will say what is wrong
    }
    std::vector<std::string> argv = {tshark, "-r", empty, "-q"};
    if (!o.display_filter.empty())
        argv.insert(argv.end(), {"-Y", o.display_filter});
    if (o.tree)
        argv.insert(argv.end(), {"-z", o.tree_arg});
    if (o.expert)
        argv.insert(argv.end(), {"-z", o.expert_arg});
    const std::string out_path = work_dir + "/filters.out";
    std::string err;
    const int status = status_of(argv, out_path, err);
    const std::string out = read_file(out_path);
    std::error_code ec;
    fs::remove(empty, ec);
    fs::remove(out_path, ec);
    const bool unattached = err.find("failed to attach to the tap") != std::string::npos;
    if (status == 0 && !unattached)
        return -1;
    if (status < 0 || status >= 126)
        return -1; // tshark did not run: said below, where the decodes start
    // What tshark printed of the refusal, where it printed it (the expert
    // tap's on standard output); an empty capture's statistics are not part
    // of it.
    if (status != 0)
        std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(err.c_str(), stderr);
    return status == 0 ? kExitUsage : status;
}

// What a machine's tshark says of itself: "HOST PLUGIN" (the host's version
// and the plugin's, "-" when it is not loaded), or "none" without tshark.
const char kVersionScript[] =
    "t=\"${KESTROM_TSHARK:-tshark}\"; command -v \"$t\" >/dev/null 2>&1 || { echo none; exit 0; "
    "}; v=$(\"$t\" -v 2>/dev/null | sed -n '1s/^TShark (Wireshark) \\([^ ]*\\).*/\\1/p'); "
    "p=$(\"$t\" -G plugins 2>/dev/null | sed -n 's/^KestromXml\\.so *\t\\([^\t]*\\).*/\\1/p' | "
    "head "
    "-n 1); echo \"${v:-?} ${p:--}\"";

// The major and minor version of a host version ("4.0" of "4.0.17").
std::string major_minor(const std::string &version)
{
    const std::size_t first = version.find('.');
    const std::size_t second =
        first == std::string::npos ? std::string::npos : version.find('.', first + 1);
    return version.substr(0, second);
}

// Each login loads the plugin of this machine for the same host version;
// else the one-line reason, for the first that does not.
std::string check_logins(const Options &o)
{
    std::istringstream here_line(output_of({"sh", "-c", kVersionScript}));
    std::string here_host, here_plugin;
    here_line >> here_host >> here_plugin;
    for (const std::string &login : logins_of(o.sshlogin)) {
        std::istringstream there_line(output_of(
            {"parallel", "--will-cite", "--nonall", "--sshlogin", login, kVersionScript}));
        std::string host, plugin;
        there_line >> host >> plugin;
        std::string why = "--sshlogin ";
        why += login;
        if (host.empty())
            return why.append(": cannot run a command there (ssh without a password, and GNU "
                              "parallel's perl, are needed)");
        if (host == "none")
            return why.append(": no tshark there (install the plugin's package)");
        if (plugin == "-")
            return why.append(": tshark ")
                .append(host)
                .append(" there does not load the KestromXml plugin (install the plugin's "
                        "package)");
        if (plugin != here_plugin || major_minor(host) != major_minor(here_host))
            return why.append(": KestromXml ")
                .append(plugin)
                .append(" for Wireshark ")
                .append(host)
                .append(" there, ")
                .append(here_plugin)
                .append(" for Wireshark ")
                .append(here_host)
                .append(" here: the figures would not add up");
    }
    return {};
}

int decode(const Options &given)
{
    Options o = given;
    const char *tshark_env = std::getenv("KESTROM_TSHARK");
    const std::string tshark = tshark_env && *tshark_env ? tshark_env : "tshark";
    if (!on_path(tshark))
        return fail(kExitDecode,
                    "cannot find " + tshark + " (install tshark, or set KESTROM_TSHARK)");
    if (!on_path("parallel"))
        return fail(kExitDecode, "cannot find GNU parallel (install the Debian package parallel)");

    rlim_t limit = 0;
    const unsigned allowed = jobs_allowed(o.jobs, limit);
    if (allowed < o.jobs) {
        std::fprintf(stderr,
                     "kestrom_tshark: -j %u is more than the open-file limit (%llu) lets run at "
                     "once: decoding with %u tshark processes\n",
                     o.jobs, static_cast<unsigned long long>(limit), allowed);
        o.jobs = allowed;
    }

    WorkDir work(o.keep_dir);
    if (work.path().empty())
        return fail(kExitDecode, std::string("cannot make a work folder: ") + std::strerror(errno));
    if (const int refused = check_filters(o, tshark, work.path()); refused >= 0)
        return refused;
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    const std::string remote_dir =
        ".parallel/tmp/kestrom_tshark-" + std::string(host) + "-" + std::to_string(getpid());

    // A pipe or standard input is read once into a file, which is then
    // split or decoded as any capture.
    std::string capture = o.capture;
    struct stat st {};
    if (o.capture == "-" ||
        (stat(o.capture.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
        capture = work.path() + "/input";
        std::string error;
        if (!spool(o.capture, capture, error))
            return fail(kExitCaptureUnreadable, error);
    }
    const std::string user_name = o.capture == "-" ? "standard input" : o.capture;
    // Messages name the capture as the user did (tshark's name the path
    // it was given, absolute for one tshark on the whole capture).
    const std::string absolute_capture = fs::absolute(capture).string();
    auto named = [&](const std::string &text) {
        std::string t = replaced(text, "\"" + absolute_capture + "\"", "\"" + user_name + "\"");
        return capture == user_name ? t : replaced(t, capture, user_name);
    };

    if (!o.sshlogin.empty() && o.jobs > 1) {
        const std::string refused = check_logins(o);
        if (!refused.empty())
            return fail(kExitDecode, refused);
    }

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
    bool remote = false;
    pid_t parallel = -1;
    int status = -1;
    RemoteWork remote_work(o.sshlogin, remote_dir);
    auto start_jobs = [&]() {
        write_job_script(o, work.path() + "/job.sh", remote ? remote_dir : std::string());
        std::ofstream list(work.path() + "/jobs.txt");
        for (const Job &j : jobs)
            list << j.input << '\t' << j.name << '\n';
        list.close();
        parallel = spawn(parallel_argv(o, o.jobs, remote, remote_dir), work.path());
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
                    std::fprintf(stderr, "%s\n", named(line).c_str());
        }
    };
    // Why the capture is decoded by one tshark, when it is.
    std::string whole;
    if (o.jobs > 1) {
        for (const std::string *filter : {&o.tree_filter, &o.expert_filter}) {
            const std::string field = unsplittable_field(*filter);
            if (!field.empty() && whole.empty())
                whole = "the filter " + *filter + " uses " + field +
                        ", which a shard does not see as the whole capture does";
        }
    }
    if (o.jobs > 1 && whole.empty()) {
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
            capture, o.jobs, work.path(), split, stream ? &streaming : nullptr);
        if (r.failure == kestrom::split::Failure::cannot_split && parallel <= 0 &&
            !split.streamed) {
            whole = r.message + ", which the split cannot place";
            jobs.clear();
            std::error_code ec;
            for (const kestrom::split::Shard &sh : split.shards)
                if (!sh.path.empty())
                    fs::remove(sh.path, ec);
            split = kestrom::split::Split{};
        } else if (r.failure != kestrom::split::Failure::none) {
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
            return fail(static_cast<int>(r.failure), named(r.message));
        } else {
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
                remote = !o.sshlogin.empty();
            } else {
                std::error_code ec;
                for (const kestrom::split::Shard &sh : split.shards)
                    if (!sh.path.empty())
                        fs::remove(sh.path, ec);
                std::fprintf(stderr,
                             "kestrom_tshark: %s holds one TCP connection: it is decoded by one "
                             "tshark\n",
                             user_name.c_str());
            }
        }
    }
    if (!whole.empty())
        std::fprintf(stderr, "kestrom_tshark: %s: %s: it is decoded by one tshark\n",
                     user_name.c_str(), named(whole).c_str());
    if (jobs.empty()) {
        // One tshark on this machine, on the capture itself (never sent
        // elsewhere, where it would be removed after).
        const kestrom::split::Outcome r =
            kestrom::split::check_capture(capture, start.secs, start.nsecs);
        if (r.failure != kestrom::split::Failure::none)
            return fail(static_cast<int>(r.failure), named(r.message));
        Job j;
        j.input = absolute_capture;
        j.name = "shard-1";
        jobs.push_back(std::move(j));
        remote = false;
        split.read_error.clear();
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
    // tshark's own status when it read a capture cut short, having printed
    // what it read: a decode's, or, when the split found the capture cut
    // short (its shards are whole), what this host's tshark exits with then.
    int tshark_status = split.read_error.empty() ? 0 : cut_short_status(tshark, work.path());
    for (const Job &j : jobs)
        if (const int s =
                std::atoi(read_file(fs::path(work.path()) / (j.name + ".status")).c_str());
            s != 0)
            tshark_status = s;

    kestrom::merge::Tree tree;
    std::vector<kestrom::merge::ExpertEntry> experts;
    std::vector<std::string> outs;
    outs.reserve(jobs.size());
    for (const Job &j : jobs)
        outs.push_back(read_file(fs::path(work.path()) / (j.name + ".out")));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Job &j = jobs[i];
        std::string error;
        if (o.tree && !kestrom::merge::add_tree(outs[i], j.frames, j.streams, tree, error)) {
            if (tshark_status != 0)
                return tshark_status; // tshark said why
            return fail(kExitDecode, j.name + ": " + error +
                                         " (does this tshark load the plugin of this build?)");
        }
        if (o.expert && !kestrom::merge::add_experts(outs[i], j.frames, experts, error)) {
            if (tshark_status != 0)
                return tshark_status;
            return fail(kExitDecode, j.name + ": " + error);
        }
    }
    if (!o.objects_dir.empty()) {
        std::error_code ec;
        fs::create_directories(o.objects_dir, ec);
        // In the capture's order, as one tshark saves them.
        std::vector<std::pair<std::string, fs::path>> objects;
        for (const Job &j : jobs) {
            const fs::path from = fs::path(work.path()) / (j.name + ".objects");
            if (!fs::is_directory(from))
                continue;
            for (const auto &entry : fs::directory_iterator(from))
                objects.emplace_back(
                    kestrom::merge::renumber_object(entry.path().filename().string(), j.frames),
                    entry.path());
        }
        std::sort(objects.begin(), objects.end());
        for (const auto &[name, from] : objects) {
            const std::string error = save_object(from, o.objects_dir, name);
            if (!error.empty())
                std::fprintf(stderr, "tshark: %s\n", error.c_str());
        }
    }
    // tshark prints the last -z first.
    std::string text;
    const std::string tree_text = o.tree ? kestrom::merge::format_tree(tree, start) : "";
    const std::string expert_text =
        o.expert ? kestrom::merge::format_experts(std::move(experts), o.expert_level) : "";
    text = o.tree_first ? expert_text + tree_text : tree_text + expert_text;
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!split.read_error.empty())
        std::fprintf(stderr, "tshark: %s\n", named(split.read_error).c_str());
    if (o.times) {
        // Each tshark's own time, from GNU parallel's job log.
        std::istringstream log(read_file(fs::path(work.path()) / "jobs.log"));
        std::string line;
        std::getline(log, line);
        double shortest = 0, longest = 0;
        bool any = false;
        while (std::getline(log, line)) {
            std::istringstream cols(line);
            std::string seq, host_name, started, runtime;
            std::getline(cols, seq, '\t');
            std::getline(cols, host_name, '\t');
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
    return tshark_status;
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
