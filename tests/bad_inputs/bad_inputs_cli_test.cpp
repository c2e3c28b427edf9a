// The shared table of bad inputs (cases.tsv) against kavrel-fit: each file is refused with the
// table's exit status and "kavrel-fit: <path><message>" on standard error. A case marked
// pending (an open fault of the reader) is held to its exit status only, and reported.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Drives kavrel-fit as a child process over a table of malformed inputs. read_table turns each
// tab-separated row into a Case, the test writes that case's content (escapes decoded) to a fresh
// file, runs the program through the shell with standard error captured in a file, and compares
// exit status and message. Two content markers stand for a directory and for a file that does not
// exist.
struct Case {
    std::string name, content, kind, message, absent, pending;
    int exit = 0;
};

// The table's escapes: \n, \t, \\ and \xHH.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash that ends the string has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        // Any character without a rule of its own yields itself, which is how a doubled backslash
        // becomes one.
        if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == 'r') out += '\r';
        else if (c == 'x' && i + 2 < s.size() + 0) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

std::vector<Case> read_table() {
    std::ifstream in(KAVREL_BAD_INPUTS);
    std::vector<Case> cases;
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, '\t');) f.push_back(cell);
        // getline yields no cell after a final tab, so rows whose last columns are empty come out
        // short; padding to seven keeps f[6] valid.
        f.resize(7);
        // The exit status is the table's third column but the last member of Case.
        cases.push_back({f[0], f[1], f[3], f[4], f[5], f[6], std::atoi(f[2].c_str())});
    }
    return cases;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BadInputs, KavrelFitRefusesEveryCaseOfTheSharedTable) {
    const std::vector<Case> cases = read_table();
    ASSERT_FALSE(cases.empty()) << KAVREL_BAD_INPUTS;
    const auto dir = std::filesystem::temp_directory_path() / "kavrel_bad_inputs_cli";
    // Leftovers of an earlier run would make a "<missing>" case find a file.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / (c.name + ".csv")).string();
        if (c.content == "<directory>") std::filesystem::create_directory(path);
        else if (c.content != "<missing>") std::ofstream(path, std::ios::binary) << unescape(c.content);
        const auto err = dir / (c.name + ".stderr");
        const std::string cmd = std::string("'") + KAVREL_FIT_PATH + "' --quiet --draws 200 '" + path +
                                "' >/dev/null 2>'" + err.string() + "' </dev/null";
        const int rc = std::system(cmd.c_str());
        // A child ended by a signal gives -1, which equals no real exit status.
        const int status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        const std::string message = slurp(err);
        EXPECT_EQ(status, c.exit) << message;
        const bool as_expected = message.find("kavrel-fit: " + path + c.message) != std::string::npos &&
                                 (c.absent.empty() || message.find(unescape(c.absent)) == std::string::npos);
        if (c.pending.empty())
            EXPECT_TRUE(as_expected) << message;
        else if (!as_expected)
            std::cout << "[ pending  ] " << c.name << " (" << c.pending << "): " << message;
    }
}

}  // namespace
