// SPDX-License-Identifier: GPL-2.0-or-later
#include "tshark_runner.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kestrom::harness {

namespace {

// The user that root's tshark runs as: without its privileges, tshark honours
// WIRESHARK_PLUGIN_DIR.
const char *const kUnprivilegedUser = "nobody";

// Scratch folders are named after the test process that owns them. A process
// that ends normally removes its own; one that crashed or was killed cannot,
// so each new one removes those whose process is gone.
const char *const kScratchPrefix = "kestrom-test-";

// Goes through /tmp for folders with the scratch prefix and reads the owner's process id before
// the next dash: kestrom-test-1234-abcdef belongs to process 1234. kill with signal 0 sends
// nothing and just asks whether the process exists. ESRCH alone counts as gone, since EPERM means
// a living process of another user. A folder with no number in that place is removed as well.
void remove_orphaned_scratch()
{
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/tmp", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kScratchPrefix, 0) != 0 || !entry.is_directory())
            continue;
        const std::string rest = name.substr(std::strlen(kScratchPrefix));
        const std::size_t dash = rest.find('-');
        const bool has_pid =
            dash != std::string::npos && dash > 0 && rest.find_first_not_of("0123456789") == dash;
        const pid_t owner = has_pid ? static_cast<pid_t>(std::stol(rest.substr(0, dash))) : 0;
        if (!has_pid || (kill(owner, 0) != 0 && errno == ESRCH))
            fs::remove_all(entry.path(), ec);
    }
}

// The folders that every tshark of this test process uses, made under one root and removed with
// it: the plugins, a home and an extcap folder that start out empty, and a work folder for the
// tests' own files. command and program turn arguments into a Command for this setup, and loaded_
// remembers that the plugin check has passed.
class Stage {
public:
    Stage()
    {
        remove_orphaned_scratch();
        std::string templ =
            std::string("/tmp/") + kScratchPrefix + std::to_string(getpid()) + "-XXXXXX";
        // mkdtemp writes the unique name over the X's in place, so templ is the real path
        // afterwards.
        if (mkdtemp(templ.data()) == nullptr)
            throw std::runtime_error("cannot create a scratch folder");
        root_ = templ;
        // mkdtemp gives the folder mode 0700. Under root, tshark runs as another user, who has to
        // enter and read it.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
        plugins_ = root_ + "/plugins";
        home_ = root_ + "/home";
        extcap_ = root_ + "/extcap";
        scratch_ = root_ + "/work";
        const std::string epan = plugins_ + "/" KESTROM_HOST_VERSION "/epan";
        fs::create_directories(epan);
        fs::create_directories(home_);
        fs::create_directories(extcap_);
        fs::create_directories(scratch_);

        // The host's own plugins, so that the host is as users have it; any
        // installed copy of ours is left out.
        for (const char *kind : {"epan", "wiretap", "codecs"}) {
            const fs::path from = fs::path(KESTROM_HOST_PLUGIN_DIR) / kind;
            const fs::path to = fs::path(plugins_) / KESTROM_HOST_VERSION / kind;
            fs::create_directories(to);
            // With an error code, a host that has no folder of this kind gives an empty listing
            // and not an exception.
            std::error_code ec;
            for (const auto &entry : fs::directory_iterator(from, ec))
                if (entry.path().filename() != "KestromXml.so")
                    fs::create_symlink(entry.path(), to / entry.path().filename());
        }
        // A copy and not a link, so that the permissions added below change the staged file and
        // not the one in the build folder.
        fs::copy_file(KESTROM_PLUGIN_FILE, epan + "/KestromXml.so");
        staged_plugin_ = epan + "/KestromXml.so";
        // Symlinks are passed over because fs::permissions follows them and would change the
        // host's own plugin files.
        for (const auto &entry : fs::recursive_directory_iterator(root_))
            if (!entry.is_symlink())
                fs::permissions(entry.path(), fs::perms::others_read | fs::perms::group_read,
                                fs::perm_options::add);
        for (const auto &entry : fs::recursive_directory_iterator(root_))
            if (entry.is_directory() && !entry.is_symlink())
                fs::permissions(entry.path(), fs::perms::others_exec | fs::perms::group_exec,
                                fs::perm_options::add);

        if (geteuid() == 0) {
            const passwd *pw = getpwnam(kUnprivilegedUser);
            if (pw == nullptr)
                throw std::runtime_error(std::string("no user ") + kUnprivilegedUser +
                                         " to run tshark as");
            // setpriv changes the ids, drops the supplementary groups and then executes the rest
            // in its own place, so signals and the exit status are those of the command. For an
            // ordinary user prefix_ stays empty and the command is started directly.
            prefix_ = {"setpriv", "--reuid=" + std::to_string(pw->pw_uid),
                       "--regid=" + std::to_string(pw->pw_gid), "--clear-groups", "--"};
        }
    }

    ~Stage()
    {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    Stage(const Stage &) = delete;
    Stage &operator=(const Stage &) = delete;

    Command command(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {KESTROM_TSHARK};
        argv.insert(argv.end(), args.begin(), args.end());
        return program(argv);
    }

    Command program(const std::vector<std::string> &argv) const
    {
        Command c;
        // The arguments follow the prefix, so under root the command begins with setpriv and for
        // others with argv[0]. HOME and XDG_CONFIG_HOME lead to the staged home, which keeps the
        // user's own preferences out of the results, and the fixed locale keeps messages in one
        // language for the tests that compare them.
        c.argv = prefix_;
        c.argv.insert(c.argv.end(), argv.begin(), argv.end());
        // No extcap helpers: listing plugins would start each of them.
        c.env = {"WIRESHARK_PLUGIN_DIR=" + plugins_,
                 "WIRESHARK_EXTCAP_DIR=" + extcap_,
                 "HOME=" + home_,
                 "XDG_CONFIG_HOME=" + home_,
                 "WIRESHARK_ABORT_ON_DISSECTOR_BUG=1",
                 "LC_ALL=C.UTF-8"};
        if (*KESTROM_SANITIZER_PRELOAD != '\0') {
            // The host itself leaks at exit by design; only our errors count.
            c.env.push_back(std::string("LD_PRELOAD=") + KESTROM_SANITIZER_PRELOAD);
            // The status 99 tells a sanitizer's exit from the statuses the tests expect of tshark
            // and the tool.
            c.env.emplace_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:exitcode=99");
            c.env.emplace_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=99");
        }
        return c;
    }

    // The host lists our staged plugin, at its version; throws otherwise.
    void check_loaded(const Result &plugins)
    {
        if (loaded_)
            return;
        for (std::size_t at = 0; at < plugins.out.size();) {
            std::size_t end = plugins.out.find('\n', at);
            if (end == std::string::npos)
                end = plugins.out.size();
            // One line has to begin with the plugin's file name, hold this version between tabs
            // and name the staged path, so another build or a copy from elsewhere does not pass. A
            // last line without a newline is read up to the end of the text.
            const std::string line = plugins.out.substr(at, end - at);
            if (line.rfind("KestromXml.so", 0) == 0 &&
                line.find("\t" KESTROM_VERSION "\t") != std::string::npos &&
                line.find(staged_plugin_) != std::string::npos) {
                loaded_ = true;
                return;
            }
            at = end + 1;
        }
        throw std::runtime_error("tshark did not load the plugin built in this tree (" +
                                 staged_plugin_ + "); tshark -G plugins said:\n" + plugins.out +
                                 plugins.err);
    }

    bool loaded() const { return loaded_; }
    const std::string &scratch() const { return scratch_; }

private:
    std::string root_;
    std::string plugins_;
    std::string home_;
    std::string extcap_;
    std::string scratch_;
    std::string staged_plugin_;
    std::vector<std::string> prefix_;
    bool loaded_ = false;
};

// The stage is built on the first call and destroyed at normal exit. If the constructor throws,
// the next call tries again.
Stage &stage()
{
    static Stage s;
    return s;
}

// Runs the commands, and the plugin check beside them until it has passed once.
std::vector<Result> run_checked(std::vector<Command> commands, std::size_t at_most = 0)
{
    Stage &s = stage();
    // The check runs as one more command at the end of the list, so its result is the last one. It
    // is taken off again below, and callers get one result per command, in their order.
    const bool check = !s.loaded();
    if (check)
        commands.push_back(s.command({"-G", "plugins"}));
    std::vector<Result> results = run_all(commands, at_most);
    // Looked for in each run whatever its exit status, and before the plugin check, so that a
    // sanitizer's report is shown rather than the missing plugin it may have caused.
    for (const Result &r : results)
        if (r.err.find("AddressSanitizer") != std::string::npos ||
            r.err.find("runtime error:") != std::string::npos)
            throw std::runtime_error("sanitizer report:\n" + r.err);
    if (check) {
        s.check_loaded(results.back());
        results.pop_back();
    }
    return results;
}

} // namespace

const std::string &scratch_dir()
{
    return stage().scratch();
}

bool host_at_least(unsigned major, unsigned minor)
{
    // sscanf reads the first two numbers and ignores the rest: 4.4.2 gives 4 and 4. Asked for 4.2
    // the major numbers are equal and 4 >= 2 is true; asked for 5.0 the answer is false.
    unsigned host_major = 0, host_minor = 0;
    std::sscanf(KESTROM_HOST_VERSION, "%u.%u", &host_major, &host_minor);
    return host_major > major || (host_major == major && host_minor >= minor);
}

std::string scratch_path(const std::string &name)
{
    return scratch_dir() + "/" + name;
}

std::map<std::string, std::string> files_in(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    return files;
}

Result run_staged(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    Command c = stage().program(argv);
    c.env.emplace_back("KESTROM_TSHARK=" KESTROM_TSHARK);
    // Added last because merged_environment lets the later of two entries with one name win: a
    // test can pass its own KESTROM_TSHARK.
    c.env.insert(c.env.end(), env.begin(), env.end());
    return run_checked({c}).front();
}

Result tshark(const std::vector<std::string> &args)
{
    return run_checked({stage().command(args)}).front();
}

std::vector<Result> tshark_all(const std::vector<std::vector<std::string>> &runs,
                               std::size_t at_most)
{
    std::vector<Command> commands;
    commands.reserve(runs.size());
    for (const auto &args : runs)
        commands.push_back(stage().command(args));
    return run_checked(commands, at_most);
}

// Runs tshark twice at the same time, once for the protocol tree (PDML) and once for the columns
// (PSML). Both get the same filters and extra arguments, so that parse_decode can put together two
// outputs about the same packets.
Decode decode(const std::string &capture, const DecodeOptions &options)
{
    std::vector<std::string> args = {"-r", capture};
    if (options.two_pass)
        args.emplace_back("-2");
    if (!options.read_filter.empty())
        args.insert(args.end(), {"-R", options.read_filter});
    if (!options.display_filter.empty())
        args.insert(args.end(), {"-Y", options.display_filter});
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

    std::vector<std::string> pdml = args;
    pdml.insert(pdml.end(), {"-T", "pdml"});
    std::vector<std::string> psml = args;
    // The columns are set here, so that the number, protocol and info columns do not depend on the
    // host's defaults.
    psml.insert(psml.end(),
                {"-T", "psml", "-o",
                 "gui.column.format:\"No.\",\"%m\",\"Protocol\",\"%p\",\"Info\",\"%i\""});

    const std::vector<Result> results = run_checked({stage().command(pdml), stage().command(psml)});
    for (const Result &r : results)
        if (r.exit_status != 0)
            throw std::runtime_error("tshark exited with " + std::to_string(r.exit_status) + ": " +
                                     r.err);
    Decode decoded = parse_decode(results[0].out, results[1].out);
    decoded.diagnostics = results[0].err + results[1].err;
    return decoded;
}

const Decode &decode_once(const std::string &capture, bool two_pass)
{
    // A map does not move its elements when others are added, so the references handed out stay
    // valid. The key is the path and the number of passes: a file written again under the same
    // name would still give its first decode. A decode that throws stores nothing.
    static std::map<std::pair<std::string, bool>, Decode> decodes;
    const auto key = std::make_pair(capture, two_pass);
    auto found = decodes.find(key);
    if (found == decodes.end()) {
        DecodeOptions options;
        options.two_pass = two_pass;
        found = decodes.emplace(key, decode(capture, options)).first;
    }
    return found->second;
}

} // namespace kestrom::harness
