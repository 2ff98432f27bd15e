/*
 * Feeds argument lists to the command-line parser and checks the settings it returns or the exact
 * text of its refusal. The lists start at the command, without a program name. Nearly all of it
 * goes through one helper that also checks that a result and an error message never come together.
 * Accepted command lines come first, by topic; the refused ones are gathered in one table at the
 * end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_options.h"

namespace quorvanta {
namespace {

// Parses and checks the rule every caller relies on: the message is empty when options come back
// and filled when they do not. A test that wants the message passes error_out; the others leave it
// null.
std::optional<CliOptions> parse(const std::vector<std::string>& args, std::string* error_out = nullptr) {
  std::string error;
  std::optional<CliOptions> options = cli_parse(args, error);
  if (error_out != nullptr) *error_out = error;
  if (options) EXPECT_TRUE(error.empty());
  else EXPECT_FALSE(error.empty());
  return options;
}

TEST(CliOptions, CommandsWithTheirFilesAndOptionsAnywhere) {
  // The options stand before the command, between the files and after them. The first argument
  // that is not an option is the command, and the rest are paths in the order given.
  std::optional<CliOptions> create = parse({"-q", "create", "a", "-z", "b", "c", "--no-verify"});
  ASSERT_TRUE(create);
  EXPECT_EQ(create->command, CliCommand::create);
  EXPECT_EQ(create->paths, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(create->quiet());
  EXPECT_FALSE(create->force);
  EXPECT_FALSE(create->verify);
  EXPECT_TRUE(create->gzip);
  EXPECT_TRUE(create->checksum);

  // Short options may share one dash: -qf is -q and -f.
  std::optional<CliOptions> apply = parse({"apply", "-qf", "a", "b", "c"});
  ASSERT_TRUE(apply);
  EXPECT_EQ(apply->command, CliCommand::apply);
  EXPECT_TRUE(apply->quiet() && apply->force && !apply->require_checksum);

  std::optional<CliOptions> info = parse({"info", "p"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->command, CliCommand::info);
  EXPECT_EQ(info->paths, std::vector<std::string>{"p"});
  EXPECT_FALSE(info->json);
}

// Safe by default: checksums recorded, the patch verified, unrelated files
// given a patch of literal bytes; each option turns one of them round.
TEST(CliOptions, EachOptionSetsItsOwnSetting) {
  struct Case {
    std::vector<std::string> args;
    // A pointer to member names the bool that a row reads, so one loop can serve all of them.
    // Verbosity is not a bool, which is why it is checked after the table.
    bool CliOptions::*setting;
    bool value;
  };
  // A row without an option pins the default, and the row with the option shows that it changes.
  // The --xz row that reads gzip makes sure that choosing one compression does not switch on the
  // other.
  const Case cases[] = {
      {{"create", "a", "b", "c"}, &CliOptions::checksum, true},
      {{"create", "--checksum", "a", "b", "c"}, &CliOptions::checksum, true},
      {{"create", "--no-checksum", "a", "b", "c"}, &CliOptions::checksum, false},
      {{"create", "a", "b", "c"}, &CliOptions::verify, true},
      {{"create", "--no-verify", "a", "b", "c"}, &CliOptions::verify, false},
      {{"create", "a", "b", "c"}, &CliOptions::gzip, false},
      {{"create", "--gzip", "a", "b", "c"}, &CliOptions::gzip, true},
      {{"create", "-fz", "a", "b", "c"}, &CliOptions::gzip, true},
      {{"create", "a", "b", "c"}, &CliOptions::xz, false},
      {{"create", "--xz", "a", "b", "c"}, &CliOptions::xz, true},
      {{"create", "--xz", "a", "b", "c"}, &CliOptions::gzip, false},
      {{"create", "a", "b", "c"}, &CliOptions::best, false},
      {{"create", "--best", "a", "b", "c"}, &CliOptions::best, true},
      {{"create", "a", "b", "c"}, &CliOptions::refuse_unrelated, false},
      {{"create", "--refuse-unrelated", "a", "b", "c"}, &CliOptions::refuse_unrelated, true},
      {{"apply", "--require-checksum", "a", "b", "c"}, &CliOptions::require_checksum, true},
      {{"info", "--json", "p"}, &CliOptions::json, true},
  };
  for (const Case& c : cases) {
    std::optional<CliOptions> options = parse(c.args);
    // An empty optional must not be dereferenced below, so a refused command line ends the test
    // here. Every row has at least two arguments, which the label needs.
    ASSERT_TRUE(options) << c.args[1];
    EXPECT_EQ((*options).*c.setting, c.value) << c.args[1];
  }
  EXPECT_EQ(parse({"create", "a", "b", "c"})->verbosity, CliVerbosity::normal);
  EXPECT_EQ(parse({"create", "-v", "a", "b", "c"})->verbosity, CliVerbosity::verbose);
  EXPECT_EQ(parse({"apply", "--verbose", "a", "b", "c"})->verbosity, CliVerbosity::verbose);
  EXPECT_EQ(parse({"info", "-q", "p"})->verbosity, CliVerbosity::quiet);
  EXPECT_EQ(parse({"info", "--quiet", "p"})->verbosity, CliVerbosity::quiet);
  EXPECT_TRUE(parse({"apply", "--force", "a", "b", "c"})->force);
}

// Of -q and -v, in any form, the one given last wins: a flag added at the
// end of a command line (an alias, a script's "$@") is meant to.
TEST(CliOptions, TheLastOfQuietAndVerboseWins) {
  // Letters that share a dash are read from left to right, so -qv ends verbose and -vq ends quiet.
  // In the last row -fq still overrides the earlier -v, though another letter comes before its q.
  const std::pair<std::vector<std::string>, CliVerbosity> cases[] = {
      {{"-q", "-v"}, CliVerbosity::verbose},      {{"-v", "-q"}, CliVerbosity::quiet},
      {{"-qv"}, CliVerbosity::verbose},           {{"-vq"}, CliVerbosity::quiet},
      {{"--quiet", "-v"}, CliVerbosity::verbose}, {{"--verbose", "--quiet"}, CliVerbosity::quiet},
      {{"-v", "-fq"}, CliVerbosity::quiet},
  };
  for (const auto& [flags, verbosity] : cases) {
    std::vector<std::string> args{"create", "a", "b", "c"};
    // The flags go after the file names, where an alias or a script would add them.
    args.insert(args.end(), flags.begin(), flags.end());
    std::optional<CliOptions> options = parse(args);
    ASSERT_TRUE(options) << flags.back();
    EXPECT_EQ(options->verbosity, verbosity) << flags.front() << " " << flags.back();
  }
}

// apply --test takes OLD and PATCH only: it writes nothing.
TEST(CliOptions, ATestOfApplyTakesNoNewFile) {
  for (const char* flag : {"-t", "--test"}) {
    std::optional<CliOptions> options = parse({"apply", flag, "old", "p"});
    ASSERT_TRUE(options) << flag;
    EXPECT_TRUE(options->test);
    // Two names are enough here, while apply without the flag needs three.
    EXPECT_EQ(options->paths, (std::vector<std::string>{"old", "p"}));
  }
  // The old file may come from standard input in a test as well, and --require-checksum is
  // accepted with it.
  EXPECT_TRUE(parse({"apply", "-qt", "--require-checksum", "-", "p"}));
  EXPECT_FALSE(parse({"apply", "a", "b", "c"})->test);
}

// "-" names a standard stream in any place, once.
TEST(CliOptions, OneStandardStreamAtMost) {
  // Each row has a single "-"; command lines with two are among the refused ones in the last test.
  for (const auto& args : std::vector<std::vector<std::string>>{{"create", "-", "b", "c"},
                                                                {"create", "a", "-", "c"},
                                                                {"create", "a", "b", "-"},
                                                                {"apply", "a", "-", "c"},
                                                                {"apply", "a", "b", "-"},
                                                                {"info", "-"}}) {
    EXPECT_TRUE(parse(args)) << args[0];
  }
}

TEST(CliOptions, ThreadCountsInEveryForm) {
  // The count may be the next argument, be joined to -j, or follow "=" in the long form. In "-qj",
  // "12" the j comes last in its group and takes the next argument. 1024 is the largest count
  // accepted, as 1025 is refused in the last test.
  const std::pair<std::vector<std::string>, std::uint32_t> cases[] = {
      {{"create", "a", "b", "c"}, 0},
      {{"create", "-j", "8", "a", "b", "c"}, 8},
      {{"create", "-j1", "a", "b", "c"}, 1},
      {{"create", "a", "-qj", "12", "b", "c"}, 12},
      {{"create", "--threads", "3", "a", "b", "c"}, 3},
      {{"create", "--threads=1024", "--stats", "a", "b", "c"}, 1024},
      {{"create", "-j", "0", "a", "b", "c"}, 0},  // one per processor core, as without -j
      {{"create", "-j0", "a", "b", "c"}, 0},
  };
  for (const auto& [args, threads] : cases) {
    std::optional<CliOptions> options = parse(args);
    ASSERT_TRUE(options) << args[1];
    EXPECT_EQ(options->threads, threads) << args[1];
    // The paths show that a count given as its own argument was consumed and not taken for a file
    // name.
    EXPECT_EQ(options->paths, (std::vector<std::string>{"a", "b", "c"}));
  }
  EXPECT_TRUE(parse({"create", "--stats", "a", "b", "c"})->stats);
}

TEST(CliOptions, FileNamesThatLookLikeOptions) {
  // A lone "-" is a path even before "--". After "--" nothing is an option any more, so -q and
  // --help become names; otherwise --help would win and the command would be help.
  std::optional<CliOptions> options = parse({"create", "-", "--", "-q", "--help"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->paths, (std::vector<std::string>{"-", "-q", "--help"}));
  EXPECT_FALSE(options->quiet());
}

TEST(CliOptions, HelpAndVersionWinOverEverythingElse) {
  // Help needs no valid command or file names: "create" lacks its files here and "bogus" is no
  // command at all. In -hV both are asked for, and help, which comes first, is the answer.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"create", "-h"}, {"bogus", "-qh"}, {"-hV"}}) {
    std::optional<CliOptions> options = parse(args);
    ASSERT_TRUE(options) << args.front();
    EXPECT_EQ(options->command, CliCommand::help);
  }
  // Version likewise wins over an info or apply whose file names are missing.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version", "info"}, {"-V"}, {"apply", "-qV"}}) {
    std::optional<CliOptions> version = parse(args);
    ASSERT_TRUE(version) << args.front();
    EXPECT_EQ(version->command, CliCommand::version);
  }
}

TEST(CliOptions, UsageErrorsSayWhatIsWrong) {
  // The message is compared whole, as the parser gives it: without the program's name in front or
  // a newline at the end.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // The number of file names leaves out the command, so "create a b" counts 2. In a group only the
  // unknown letter is named: -qy reports -y. Some messages use the short form whatever was typed:
  // --test is reported as -t and --threads=1025 as -j. A -j that needs a value takes the next
  // argument even if it is a file name or looks like an option, hence 'a' and '-1'; at the very
  // end there is none to quote, and the message is shorter.
  const Case cases[] = {
      {{}, "no command given"},
      {{"-q"}, "no command given"},
      {{"make", "a", "b", "c"}, "unknown command 'make'"},
      {{"create", "a", "b"}, "create needs OLD NEW PATCH (2 file names given)"},
      {{"apply", "a", "b", "c", "d"}, "apply needs OLD NEW PATCH (4 file names given)"},
      {{"info"}, "info needs PATCH (0 file names given)"},
      {{"create", "-x", "a", "b", "c"}, "unknown option '-x'"},
      {{"create", "-qy", "a", "b", "c"}, "unknown option '-y'"},
      {{"create", "--forced", "a", "b", "c"}, "unknown option '--forced'"},
      // What the user typed is shown without the controls it may hold.
      {{"\x1b[2J\xc2\x9b"
        "31m",
        "a"},
       "unknown command '?[2J?31m'"},
      {{"create", "--\x1b]0;T\x07", "a", "b", "c"}, "unknown option '--?]0;T?'"},
      {{"create", "-q\x9b", "a", "b", "c"}, "unknown option '-?'"},
      {{"apply", "--checksum", "a", "b", "c"}, "--checksum is an option of create only"},
      {{"apply", "--no-verify", "a", "b", "c"}, "--no-verify is an option of create only"},
      {{"apply", "--no-checksum", "a", "b", "c"}, "--no-checksum is an option of create only"},
      {{"apply", "-z", "a", "b", "c"},
       "-z is an option of create only (apply and info read compressed patches as they are)"},
      {{"info", "--refuse-unrelated", "p"}, "--refuse-unrelated is an option of create only"},
      {{"create", "--require-checksum", "a", "b", "c"}, "--require-checksum is an option of apply only"},
      {{"apply", "--json", "a", "b", "c"}, "--json is an option of info only"},
      {{"info", "-f", "p"}, "-f is an option of create and apply only"},
      {{"apply", "-t", "a", "b", "c"}, "apply --test needs OLD PATCH (3 file names given)"},
      {{"apply", "--test", "p"}, "apply --test needs OLD PATCH (1 file names given)"},
      {{"create", "-t", "a", "b", "c"}, "-t is an option of apply only"},
      {{"info", "--test", "p"}, "-t is an option of apply only"},
      {{"create", "--checksum", "--no-checksum", "a", "b", "c"},
       "--checksum and --no-checksum can't be given together"},
      {{"create", "-", "-", "c"}, "only one of the files may be '-' (standard input or output)"},
      {{"apply", "a", "-", "-"}, "only one of the files may be '-' (standard input or output)"},
      {{"create", "a", "", "c"}, "an empty file name"},
      {{"create", "-j", "a", "b", "c"},
       "-j needs a number of threads from 1 to 1024 (or 0: one per processor core), not 'a'"},
      {{"create", "--threads=1025", "a", "b", "c"},
       "-j needs a number of threads from 1 to 1024 (or 0: one per processor core), not '1025'"},
      {{"create", "-j", "-1", "a", "b", "c"},
       "-j needs a number of threads from 1 to 1024 (or 0: one per processor core), not '-1'"},
      {{"create", "a", "b", "c", "-j"}, "-j needs a number of threads"},
      {{"apply", "-j2", "a", "b", "c"}, "-j is an option of create only"},
      {{"info", "--stats", "p"}, "--stats is an option of create only"},
  };
  for (const Case& c : cases) {
    std::string error;
    // The expected message is the label here, because the first row has no arguments to show.
    EXPECT_FALSE(parse(c.args, &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace quorvanta
