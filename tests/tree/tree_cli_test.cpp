// The tree commands of the real `quorvanta`, as a script runs them.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tree_fixture.h"

namespace quorvanta::testing {
namespace {

// Two trees that differ in several ways at once: keep is the same in both, data/x is edited,
// data/gone is missing from the new tree, moved/y has the bytes of the old data/x, and new/file
// and the twelve files under many are added. Each test gets fresh trees, so it may change them
// freely.
class TreeCli : public ::testing::Test {
 protected:
  TreeCli() {
    tree_put(old_dir, "keep", "keep\n");
    tree_put(old_dir, "data/x", tree_noise(40000, 1));
    tree_put(old_dir, "data/gone", "gone\n");
    tree_put(new_dir, "keep", "keep\n");
    tree_put(new_dir, "data/x", tree_edited(tree_noise(40000, 1), 2));
    tree_put(new_dir, "moved/y", tree_noise(40000, 1));
    tree_put(new_dir, "new/file", "new\n", 0755);
    for (int i = 0; i < 12; ++i)
      tree_put(new_dir, "many/" + std::to_string(i), tree_noise(3000, 10u + static_cast<unsigned>(i)));
  }

  // Starts the program with the scratch folder as its working folder, so tests can pass short
  // names such as "old" and expect the same names in messages. `input` is what the program reads
  // from standard input.
  ProgramRun run(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv{program_path("quorvanta")};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.folder = dir.path().string();
    return run_program(argv, input, options);
  }

  TempDir dir;
  // Members are initialised in the order they are declared, so the two paths must stay below
  // `dir`.
  std::string old_dir = dir.file("old");
  std::string new_dir = dir.file("new");
};

// Takes one bundle through the whole round: made, verified, applied and listed, with the result of
// the update compared to the new tree.
TEST_F(TreeCli, CreatesAppliesFromAPipeVerifiesAndLists) {
  ProgramRun created = run({"create-tree", "old", "new", "update.qvt"});
  ASSERT_EQ(created.status, 0) << created.errors;
  EXPECT_EQ(created.errors, "");  // a script sees nothing on success

  ProgramRun verified = run({"verify-tree", "old", "update.qvt"});
  EXPECT_EQ(verified.status, 0) << verified.errors;

  // The update goes into a copy, which leaves the old tree as it was for the commands that follow.
  tree_copy(old_dir, dir.file("work"));
  // The bytes from the first read live until the end of this whole declaration, long enough to be
  // copied. Passing the size as well keeps zero bytes in the bundle from ending the string.
  const std::string bundle(reinterpret_cast<const char*>(read_file(dir.file("update.qvt")).data()),
                           read_file(dir.file("update.qvt")).size());
  ProgramRun applied = run({"apply-tree", "work", "-"}, bundle);
  ASSERT_EQ(applied.status, 0) << applied.errors;
  EXPECT_EQ(tree_differences(tree_snapshot(new_dir), tree_snapshot(dir.file("work"))), "");

  ProgramRun info = run({"info", "update.qvt"});
  ASSERT_EQ(info.status, 0) << info.errors;
  EXPECT_NE(info.output.find("patch  data/x"), std::string::npos) << info.output;
  // moved/y equals data/x of the old tree, not the edited one of the new tree, so it is listed as
  // a copy from the old path.
  EXPECT_NE(info.output.find("copy   moved/y <- data/x"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("delete data/gone"), std::string::npos) << info.output;
  ProgramRun json = run({"info", "--json", "update.qvt"});
  ASSERT_EQ(json.status, 0) << json.errors;
  EXPECT_NE(json.output.find("\"op\": \"copy\""), std::string::npos) << json.output;

  // The patch commands still take `info` of a patch.
  ProgramRun patch = run({"create", "old/keep", "new/keep", "keep.patch"});
  ASSERT_EQ(patch.status, 0) << patch.errors;
  EXPECT_EQ(run({"info", "keep.patch"}).status, 0);
}

// The steps share update.qvt and run in order: later ones need the bundle made first and the trees
// as earlier ones left them. Messages are compared whole where the text is fixed, so a change of
// wording in the tool has to be made here too.
TEST_F(TreeCli, SaysWhatWentWrongInTheToolsForm) {
  ASSERT_EQ(run({"create-tree", "old", "new", "update.qvt"}).status, 0);
  ProgramRun exists = run({"create-tree", "old", "new", "update.qvt"});
  EXPECT_EQ(exists.status, 1);
  EXPECT_EQ(exists.errors, "quorvanta: update.qvt: already exists; use -f to replace it; nothing was changed\n");
  EXPECT_EQ(run({"create-tree", "-f", "old", "new", "update.qvt"}).status, 0);
  ProgramRun inside = run({"create-tree", "old", "new", "new/update.qvt"});
  EXPECT_EQ(inside.status, 1);
  EXPECT_EQ(inside.errors,
            "quorvanta: new/update.qvt: lies inside new, which it is made from; write it elsewhere; nothing was "
            "changed\n");

  // Standard output that the shell opened inside a tree would be scanned as
  // one of its files, empty, and the bundle would record it so.
  ChildOptions here;
  // In the scripts below "$0" is the argument after the script, the program's path, which thus
  // needs no quoting. With exec the program takes the shell's place, and the status is its own.
  here.folder = dir.path().string();
  for (const char* line : {"exec \"$0\" create-tree old new - > new/update.qvt",
                           "exec \"$0\" create-tree --plan - old new > old/data/plan.json"}) {
    ProgramRun into = run_program({"/bin/sh", "-c", line, program_path("quorvanta")}, {}, here);
    EXPECT_EQ(into.status, 1) << line;
    EXPECT_NE(into.errors.find("quorvanta: standard output: lies inside "), std::string::npos) << into.errors;
  }
  // The shell created both files before the program could refuse. Left in place, they would count
  // as part of the trees in the commands below.
  std::filesystem::remove(dir.file("new/update.qvt"));
  std::filesystem::remove(dir.file("old/data/plan.json"));
  // The same redirection to a file next to the trees is accepted, so it is the place that was
  // refused, not standard output as such.
  ProgramRun beside = run_program(
      {"/bin/sh", "-c", "exec \"$0\" create-tree old new - > beside.qvt", program_path("quorvanta")}, {}, here);
  EXPECT_EQ(beside.status, 0) << beside.errors;

  // info's text appended to the bundle it reads would damage it.
  const auto bundle = read_file(dir.file("update.qvt"));
  ProgramRun onto =
      run_program({"/bin/sh", "-c", "exec \"$0\" info update.qvt >> update.qvt", program_path("quorvanta")}, {}, here);
  EXPECT_EQ(onto.status, 1);
  EXPECT_EQ(onto.errors, "quorvanta: update.qvt: is also standard output; nothing was read; choose another output\n");
  // The bundle must be unchanged byte for byte: even a refused run may append nothing to it.
  EXPECT_EQ(read_file(dir.file("update.qvt")), bundle);

  // The new text is 13 bytes long with its newline, against the 40000 the bundle was made from;
  // the message below quotes both numbers.
  tree_put(old_dir, "data/x", "changed here\n");
  ProgramRun wrong = run({"apply-tree", "old", "update.qvt"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.errors,
            "quorvanta: old: not the tree this bundle was made from: data/x: has 13 bytes, the bundle expects 40000; "
            "nothing was changed\n");

  ProgramRun missing = run({"apply-tree", "old", "no-such.qvt"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.errors, "quorvanta: no-such.qvt: can't open: No such file or directory\n");

  // The refused runs above began no update, so there is nothing to roll back.
  ProgramRun none = run({"apply-tree", "--rollback", "old"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.errors, "quorvanta: old: no unfinished update to roll back\n");
}

// A wrong command line ends with status 2 and a pointer to the help, unlike the status 1 of a
// command that was understood but failed.
TEST_F(TreeCli, RefusesCommandLinesThatMakeNoSense) {
  const std::vector<std::vector<std::string>> lines = {
      {"create-tree", "old", "new"},
      {"create-tree", "-q", "-v", "old", "new", "b"},
      {"create-tree", "--to", "x", "old", "new", "b"},
      {"apply-tree", "--ignore", "*.log", "old", "b"},
      {"apply-tree", "-f", "old", "b"},
      {"verify-tree", "--rollback", "old", "b"},
      {"apply-tree", "--rollback", "old", "b"},
      {"create-tree", "-j", "0", "old", "new", "b"},
      {"create-tree", "--frobnicate", "old", "new", "b"},
      {"create-tree", "old", "-", "-"},
      {"assemble", "plan", "parts"},
  };
  for (const std::vector<std::string>& line : lines) {
    ProgramRun refused = run(line);
    EXPECT_EQ(refused.status, 2) << line[1] << ": " << refused.errors;
    EXPECT_TRUE(refused.errors.starts_with("quorvanta: ")) << refused.errors;
    EXPECT_TRUE(refused.errors.ends_with("Try 'quorvanta --help' for more information.\n")) << refused.errors;
  }
  // Only the two trees may be there afterwards: no refused command left an output or a temporary
  // file.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new", "old"}));
}

// Splitting the work into jobs must not show in the result: the assembled bundle has to equal,
// byte for byte, the one a single command makes.
TEST_F(TreeCli, JobsOfAPlanAssembleIntoTheOneMachineBundle) {
  ASSERT_EQ(run({"create-tree", "-j", "3", "old", "new", "one.qvt"}).status, 0);
  ProgramRun planned = run({"create-tree", "--plan", "plan.txt", "old", "new"});
  ASSERT_EQ(planned.status, 0) << planned.errors;
  std::filesystem::create_directory(dir.file("parts"));
  const Bytes plan = read_file(dir.file("plan.txt"));
  std::size_t lines = 0;
  for (unsigned char c : plan) lines += c == '\n' ? 1u : 0u;
  // Two lines of the plan are not jobs, so a plan of 18 lines has the jobs 1 to 16.
  const std::size_t jobs = lines - 2;
  ASSERT_GT(jobs, 10u);
  // In any order, as a runner would start them.
  for (std::size_t job = jobs; job >= 1; --job) {
    // Goes from the highest number down to 1, with all parts in the same folder.
    ProgramRun ran = run({"create-tree", "--job", std::to_string(job), "plan.txt", "old", "new", "parts"});
    ASSERT_EQ(ran.status, 0) << ran.errors;
  }
  ProgramRun assembled = run({"assemble", "plan.txt", "parts", "assembled.qvt"});
  ASSERT_EQ(assembled.status, 0) << assembled.errors;
  EXPECT_EQ(read_file(dir.file("assembled.qvt")), read_file(dir.file("one.qvt")));

  // One past the last job of the plan, the nearest number that must fail.
  ProgramRun no_job = run({"create-tree", "--job", std::to_string(jobs + 1), "plan.txt", "old", "new", "parts"});
  EXPECT_EQ(no_job.status, 1);
  // Without the part of job 1 the bundle can't be completed. Although -f allows replacing
  // assembled.qvt, the failed run must leave the earlier one whole, which the last check confirms.
  std::filesystem::remove(dir.file("parts/1.part"));
  EXPECT_EQ(run({"assemble", "-f", "plan.txt", "parts", "assembled.qvt"}).status, 1);
  EXPECT_EQ(read_file(dir.file("assembled.qvt")), read_file(dir.file("one.qvt")));
}

}  // namespace
}  // namespace quorvanta::testing
