// SPDX-License-Identifier: GPL-2.0-or-later
// What the tools share in reading their command lines.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <exception>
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
                         std::to_string(high));
    return v;
}

} // namespace kestrom::tools
