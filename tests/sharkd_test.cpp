// SPDX-License-Identifier: GPL-2.0-or-later
// sharkd, the host's JSON daemon that web front ends drive, with the plugin:
// it lists the statistics tree, returns the figures tshark prints for the
// README's sample, and the documents tshark exports, byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "statistics_tree.h"
#include "readme_sample.h"
#include "tshark_runner.h"

using namespace kestrom::harness;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One JSON-RPC request a line, as sharkd reads them on standard input.
json request(int id, const std::string &method, const json &params = nullptr)
{
    // The nested pairs build a JSON object. A null params leaves the key out of the request
    // instead of sending "params": null.
    json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null())
        r["params"] = params;
    return r;
}

// Runs one sharkd session over the requests; its answers by id.
std::map<int, json> sharkd(const std::vector<json> &requests)
{
    // The number of requests is part of the name, so sessions of different lengths use different
    // files. Two of the same length reuse one, which works because a session has ended before the
    // next one starts.
    const std::string file = scratch_path("sharkd-requests-" + std::to_string(requests.size()));
    {
        // The inner block closes the stream, and with it flushes the file, before sharkd opens it.
        // dump() without an indent keeps a request on one line, as the line-based input needs.
        std::ofstream out(file);
        for (const json &r : requests)
            out << r.dump() << "\n";
    }
    // Adds read permission and leaves the other bits alone, so the file can be opened under
    // another account too.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::add);
    // The path travels as $0 and not inside the script, so its characters need no escaping. exec
    // puts sharkd in the shell's place, so the exit status is sharkd's own.
    const Result r = run_staged({"/bin/sh", "-c", "exec sharkd - <\"$0\"", file});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::map<int, json> answers;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != '{')
            continue;
        // With exceptions turned off, a line that does not parse gives a discarded value, which is
        // not an object and so falls through the test below.
        json answer = json::parse(line, nullptr, false);
        // Answers are kept under their id, whatever order they come in. An answer that reports an
        // error is kept as well, so that result_of can print it. A repeated id would replace the
        // earlier answer.
        if (answer.is_object() && answer.contains("id") && answer["id"].is_number_integer())
            answers[answer["id"].get<int>()] = answer;
    }
    return answers;
}

// The reference returned points into answers, so it is valid only as long as that map is neither
// destroyed nor assigned to.
const json &result_of(const std::map<int, json> &answers, int id)
{
    // Static, so a reference to it can be returned. contains() is false on this null value, which
    // lets the callers' own assertions stop the test.
    static const json none;
    const auto it = answers.find(id);
    if (it == answers.end() || !it->second.contains("result")) {
        ADD_FAILURE() << "sharkd gave no result for request " << id
                      << (it == answers.end() ? std::string() : ": " + it->second.dump());
        return none;
    }
    // Indexing a const json does not create a missing key and is undefined without one, so the
    // check above must come first.
    return it->second["result"];
}

// The tree's nodes by their "Parent/Child" path, as statistics_tree.h reads tshark's.
void flatten(const json &nodes, const std::string &parent, std::map<std::string, StatNode> &out)
{
    for (const json &n : nodes) {
        // A child's path is its parent's path, a slash and its own name, as in "Errors/Error ID
        // 7: Rejected". At the top level parent is empty.
        const std::string path = parent + n.value("name", "");
        StatNode s;
        s.count = n.value("count", 0LL);
        if (n.contains("avg")) {
            char average[32];
            // sharkd gives a number where tshark prints text, so the average is written with
            // tshark's two decimals to compare equal. A node without average, minimum or maximum
            // keeps those texts empty.
            std::snprintf(average, sizeof average, "%.2f", n["avg"].get<double>());
            s.average = average;
        }
        if (n.contains("min"))
            s.min = std::to_string(n["min"].get<long long>());
        if (n.contains("max"))
            s.max = std::to_string(n["max"].get<long long>());
        out[path] = s;
        if (n.contains("sub"))
            flatten(n["sub"], path + "/", out);
    }
}

std::string base64_decode(const std::string &text)
{
    static const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0, value = 0;
    for (const char c : text) {
        const auto d = digits.find(c);
        if (d == std::string::npos)
            continue; // padding
        // Gathers 6 bits a digit and writes a byte once 8 are there. For "TWE=", T and W (19, 22)
        // make 1238 with 12 bits, and 1238 >> 4 is 77, 'M'. E (4) makes 79236 with 10 bits, whose
        // byte above the last 2 bits is 97, 'a'. The 2 bits left over are dropped. High bits
        // already used may shift out of value without harm.
        value = value << 6 | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(value >> bits & 0xff));
        }
    }
    return out;
}

TEST(Sharkd, ListsTheStatisticsTreeAndReturnsTsharksFigures)
{
    // The file must be loaded before the tap runs over it, so the order of the requests matters as
    // well as their ids.
    const auto answers = sharkd({request(1, "load", {{"file", readme_sample()}}),
                                 request(2, "info"), request(3, "tap", {{"tap0", "stat:ksmxml"}})});
    const json &info = result_of(answers, 2);
    ASSERT_TRUE(info.contains("stats")) << info.dump();
    bool listed = false;
    for (const json &s : info["stats"])
        listed = listed || (s.value("tap", "") == "stat:ksmxml" &&
                            s.value("name", "") == "Kestrom Protocol XML");
    EXPECT_TRUE(listed) << "info lists no stat:ksmxml named \"Kestrom Protocol XML\": "
                        << info["stats"].dump();

    const json &taps = result_of(answers, 3);
    ASSERT_TRUE(taps.contains("taps") && taps["taps"].size() == 1) << taps.dump();
    const json &tree = taps["taps"][0];
    EXPECT_EQ(tree.value("name", ""), "Kestrom Protocol XML");
    std::map<std::string, StatNode> from_sharkd;
    flatten(tree.value("stats", json::array()), "", from_sharkd);

    const Result r = tshark({"-r", readme_sample(), "-q", "-z", "ksmxml,tree"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto from_tshark = parse_statistics(r.out);
    // Guards against two empty trees comparing equal.
    ASSERT_GT(from_tshark.size(), 20u) << r.out;
    EXPECT_EQ(from_sharkd, from_tshark);
}

TEST(Sharkd, ExportsTheDocumentsTsharkExports)
{
    const std::string dir = scratch_path("sharkd-objects");
    fs::create_directories(dir);
    // Opens the folder to all accounts, so tshark can write there even if it runs under another
    // one.
    fs::permissions(dir, fs::perms::all);
    const Result r = tshark({"-r", readme_sample(), "-q", "--export-objects", "ksmxml," + dir});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::map<std::string, std::string> from_tshark;
    // Keyed by file name, since a directory is listed in no particular order.
    for (const auto &entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        from_tshark[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    ASSERT_GT(from_tshark.size(), 10u);

    auto answers = sharkd({request(1, "load", {{"file", readme_sample()}}), request(2, "info"),
                           request(3, "tap", {{"tap0", "eo:ksmxml"}})});
    bool listed = false;
    for (const json &e : result_of(answers, 2).value("eo", json::array()))
        listed = listed || e.value("tap", "") == "eo:ksmxml";
    EXPECT_TRUE(listed) << result_of(answers, 2).value("eo", json::array()).dump();
    const json &taps = result_of(answers, 3);
    ASSERT_TRUE(taps.contains("taps") && taps["taps"].size() == 1) << taps.dump();
    // A copy, because answers is assigned anew below and taps, a reference into it, would then
    // dangle.
    const json objects = taps["taps"][0].value("objects", json::array());
    ASSERT_EQ(objects.size(), from_tshark.size()) << objects.dump();

    // Every object listed, then downloaded, in one session.
    std::vector<json> requests = {request(1, "load", {{"file", readme_sample()}}),
                                  request(2, "tap", {{"tap0", "eo:ksmxml"}})};
    // Ids from 10 up stay clear of 1 and 2, so object i is answered under 10 + i. The tokens come
    // from the first session, so this one repeats the tap before it downloads, and the tokens must
    // mean the same objects in both.
    for (std::size_t i = 0; i < objects.size(); ++i)
        requests.push_back(request(static_cast<int>(10 + i), "download",
                                   {{"token", objects[i].value("_download", "")}}));
    answers = sharkd(requests);
    std::map<std::string, std::string> from_sharkd;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const json &d = result_of(answers, static_cast<int>(10 + i));
        const std::string name = objects[i].value("filename", "");
        from_sharkd[name] = base64_decode(d.value("data", ""));
        EXPECT_EQ(d.value("file", ""), name);
        // A missing length reads as -1, which no size can equal, so it fails here and does not
        // pass for an empty document.
        EXPECT_EQ(objects[i].value("len", -1LL), static_cast<long long>(from_sharkd[name].size()))
            << name;
    }
    EXPECT_EQ(from_sharkd, from_tshark);
}

} // namespace
