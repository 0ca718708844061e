// SPDX-License-Identifier: GPL-2.0-or-later
// What the tools share in reading their command lines: one walk over the
// arguments, one wording for what is wrong, and exit status 2 with the
// usage line for every command line a tool cannot take.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>

namespace kestrom::tools {

// A command line the tool cannot take; main prints it with the usage.
struct UsageError : std::exception {
    std::string what_;
    explicit UsageError(std::string w) : what_(std::move(w)) {}
    const char *what() const noexcept override { return what_.c_str(); }
};

// The decimal number an option was given, between low and high.
inline unsigned long long number(const std::string &option, const std::string &text,
                                 unsigned long long low, unsigned long long high)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError(option + " takes a number, not '" + text + "'");
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v < low || v > high)
        throw UsageError(option + " must be between " + std::to_string(low) + " and " +
                         std::to_string(high) + ", not " + text);
    return v;
}

// The arguments one after another: each is an option the tool knows (with
// its value, if it takes one), or an operand where the tool takes them.
class Arguments {
public:
    Arguments(int argc, char **argv) : argc_(argc), argv_(argv) {}

    // Moves to the next argument; false past the last.
    bool next()
    {
        if (++at_ >= argc_)
            return false;
        arg_ = argv_[at_];
        return true;
    }
    const std::string &arg() const { return arg_; }
    bool is(std::initializer_list<const char *> names) const
    {
        return std::any_of(names.begin(), names.end(),
                           [this](const char *name) { return arg_ == name; });
    }
    bool is_help() const { return is({"-h", "--help"}); }
    // An option, as opposed to an operand ("-" alone names standard input).
    bool is_option() const { return arg_.size() > 1 && arg_[0] == '-'; }

    // The value of the current option: the argument after it.
    std::string value()
    {
        if (at_ + 1 >= argc_)
            throw UsageError(arg_ + " needs a value");
        return argv_[++at_];
    }
    unsigned long long number(unsigned long long low, unsigned long long high)
    {
        const std::string option = arg_;
        return kestrom::tools::number(option, value(), low, high);
    }

    // What is wrong with an argument that none of the tool's cases took.
    [[noreturn]] void reject() const
    {
        throw UsageError(is_option() ? "unknown option " + arg_ : "unexpected argument " + arg_);
    }

private:
    int argc_;
    char **argv_;
    int at_ = 0;
    std::string arg_;
};

// The synopsis of a usage text: its lines up to the first empty one.
inline std::string synopsis(const char *usage)
{
    const std::string text = usage;
    const std::size_t end = text.find("\n\n");
    return end == std::string::npos ? text : text.substr(0, end + 1);
}

// Prints what is wrong with the command line and the usage line; returns
// the exit status of a usage error.
inline int usage_error(const char *tool, const char *usage, const std::string &what)
{
    std::fprintf(stderr, "%s: %s\n%s(%s --help tells more)\n", tool, what.c_str(),
                 synopsis(usage).c_str(), tool);
    return 2;
}

} // namespace kestrom::tools
