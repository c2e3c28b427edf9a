// Tests of batches (kavrel/host/batch.hpp): the seed rule against values computed outside this
// code, the three kinds of batch source, and that a batch gives exactly what separate runs
// give, whatever the number of worker processes, with failures reported per dataset.
#include "kavrel/host/batch.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavrel/host/report.hpp"

namespace {

using namespace kavrel::host;
namespace fs = std::filesystem;

// Two trials, two outcomes: small enough for quick analyses.
const char* kDataset =
    "group,outcome,estimate,cov:PD,cov:AL\n"
    "t1,PD,0.47,0.0075,0.0030\n"
    "t1,AL,-0.32,0.0030,0.0077\n"
    "t2,PD,0.20,0.0057,0.0009\n"
    "t2,AL,-0.60,0.0009,0.0008\n"
    "t3,PD,0.40,0.0021,0.0007\n"
    "t3,AL,-0.12,0.0007,0.0014\n"
    "t4,PD,0.26,0.0029,0.0009\n"
    "t4,AL,-0.31,0.0009,0.0015\n";

// Gives each test a directory of its own under the system's temporary path. The process id and the
// test name are both in its name, so test processes running at the same time do not delete or list
// each other's files.
class BatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kavrel_batch_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by a killed run with the same process id would add files to the
        // listings; removing an absent path is not an error.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The name may contain subdirectories, which are created first. The stream is a temporary, so
    // it is flushed and closed at the end of its statement, before a caller can read the returned
    // path.
    std::string write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p.string();
    }

    fs::path dir_;
};

// Seed 1 is the master seed of the batch: the checks below that call batch_seed(1, name) depend on
// it.
BatchOptions quick(int jobs) {
    BatchOptions o;
    o.analysis.draws = 500;
    o.analysis.seed = 1;
    o.jobs = jobs;
    return o;
}

TEST(BatchSeed, MatchesTheDocumentedRule) {
    // Computed with an independent implementation of FNV-1a 64 and SplitMix64.
    struct Case {
        int master;
        const char* name;
        int seed;
    } cases[] = {{1, "a", 731774371},
                 {1, "b", 1803108997},
                 {1, "bad", 829957370},
                 {-5, "study 7", 316607838},
                 {2147483647, "", 1158337800}};
    for (const Case& c : cases) EXPECT_EQ(batch_seed(c.master, c.name), c.seed) << c.name;
}

TEST_F(BatchTest, ListsDirectoriesManifestsAndDatasetColumns) {
    // Written in reverse order, so that finding a before b shows sorting by name and not order of
    // creation.
    write("dir/b.csv", kDataset);
    write("dir/a.csv", kDataset);
    write("dir/notes.txt", "not a dataset");
    std::vector<BatchDataset> d = list_batch((dir_ / "dir").string());
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].name, "a");
    EXPECT_EQ(d[1].name, "b");

    // The comment and the blank line yield no dataset, the leading spaces are trimmed, relative
    // entries resolve against the manifest's own directory, and the manifest's order (b, then a)
    // is kept.
    const std::string manifest = write("list.txt", "# the trials\n\ndir/b.csv\n  dir/a.csv\n");
    d = list_batch(manifest);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].name, "b");
    EXPECT_EQ(fs::path(d[1].path), dir_ / "dir/a.csv");

    // Datasets come in order of first appearance, the rows of one need not be adjacent, and a
    // quoted name loses its quotes.
    const std::string long_csv = write("long.csv",
                                       "# two datasets\n"
                                       "dataset,group,outcome,estimate,cov:y\n"
                                       "second,g1,y,1.0,0.5\n"
                                       "\"first\",g1,y,2.0,0.5\n"
                                       "second,g2,y,1.5,0.5\n");
    d = list_batch(long_csv);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].name, "second");
    EXPECT_EQ(d[1].name, "first");
    // Every line of the file stays a line, so the reader's line numbers are the file's.
    EXPECT_EQ(d[0].text, "\ngroup,outcome,estimate,cov:y\ng1,y,1.0,0.5\n\ng2,y,1.5,0.5\n");
}

TEST_F(BatchTest, RefusesSourcesItCannotList) {
    write("dup/a.csv", kDataset);
    const std::string dup = write("dup.txt", (dir_ / "dup/a.csv").string() + "\ndup/a.csv\n");
    // Braced initialisers run left to right, and all of them before the loop: writing
    // empty/readme.txt also creates the directory that the next case lists.
    const struct {
        std::string source;
        const char* message;
    } cases[] = {{(dir_ / "absent").string(), "no such file or directory"},
                 {write("empty/readme.txt", "# nothing yet\n"), "lists no datasets"},
                 {(dir_ / "empty").string(), "has no *.csv dataset files"},
                 {dup, "two datasets are named 'a'"},
                 {write("one.csv", "dataset\nx\n"), "only the dataset column"}};
    for (const auto& c : cases) {
        try {
            list_batch(c.source);
            ADD_FAILURE() << c.source << " was listed";
        } catch (const BatchError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST_F(BatchTest, EqualsSeparateRunsWhateverTheWorkersAndReportsFailures) {
    write("dir/alpha.csv", kDataset);
    write("dir/beta.csv", kDataset);
    write("dir/broken.csv", "group,outcome,estimate,cov:PD\nt1,PD,abc,0.1\n");
    write("dir/gamma.csv", kDataset);
    const std::vector<BatchDataset> datasets = list_batch((dir_ / "dir").string());
    ASSERT_EQ(datasets.size(), 4u);

    std::ostringstream serial, parallel;
    const std::vector<BatchOutcome> one = run_batch(datasets, quick(1), serial);
    const std::vector<BatchOutcome> three = run_batch(datasets, quick(3), parallel);
    EXPECT_EQ(serial.str(), parallel.str());
    ASSERT_EQ(one.size(), 4u);
    ASSERT_EQ(three.size(), 4u);

    for (std::size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(one[i].index, static_cast<int>(i));
        EXPECT_EQ(one[i].ok, three[i].ok);
        EXPECT_EQ(one[i].line, three[i].line);
        // The seed follows from the name, not from the position or the worker, and is reported for
        // the failed dataset too.
        EXPECT_EQ(one[i].seed, batch_seed(1, datasets[i].name));
    }
    EXPECT_FALSE(one[2].ok);
    EXPECT_EQ(one[2].kind, "input");
    EXPECT_NE(one[2].message.find("broken.csv:2: field 3"), std::string::npos) << one[2].message;
    EXPECT_NE(one[2].line.find("\"status\": \"error\""), std::string::npos);

    // A dataset's result is the single analysis with its derived seed.
    AnalysisOptions options = quick(1).analysis;
    options.seed = batch_seed(1, "gamma");
    const Dataset data = read_dataset_csv_file(datasets[3].path);
    std::ostringstream single;
    ReportContext ctx;
    ctx.source = datasets[3].path;
    ctx.seed = options.seed;
    write_json_report(single, data, run_analysis(data, options), ctx);
    std::string compact;
    // Joins the indented report into one line: a newline and the spaces after it are dropped,
    // other spaces stay, so "{", newline, two spaces, "x": 1 becomes {"x": 1. The inner loop stops
    // on the last space and the outer increment steps past it.
    for (std::size_t i = 0; i < single.str().size(); ++i) {
        const char c = single.str()[i];
        if (c == '\n') {
            while (i + 1 < single.str().size() && single.str()[i + 1] == ' ') ++i;
            continue;
        }
        compact += c;
    }
    // A substring search, because the batch line wraps the report in fields of its own, starting
    // with the dataset's name.
    EXPECT_NE(one[3].line.find(compact), std::string::npos);

    // One line per dataset, in batch order.
    std::istringstream lines(serial.str());
    std::string line;
    for (const BatchDataset& d : datasets) {
        ASSERT_TRUE(std::getline(lines, line));
        // With position 0, rfind can match only at the start of the line, which makes this a
        // prefix test.
        EXPECT_EQ(line.rfind("{\"dataset\": \"" + d.name + "\"", 0), 0u) << line;
    }
}

}  // namespace
