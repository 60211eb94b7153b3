// The inittab reader: entry lines and quoting, directives, environment lines,
// messages with file and line number, and includes.
#include "init.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Writes small inittab texts to files, reads them through read_inittab and compares entries,
// messages, timing values and environment variables with what is expected. The Reader fixture
// flattens the entries to strings and catches messages through init_msg_hook; it also carries the
// entry list from one read to the next, so a test can read several files in turn as init does on
// reload. One-file cases stand in a table run by ReaderCases, longer sequences in tests of their
// own. The last test needs no files and compares pairs of scanned lines.
std::vector<std::string> messages;
void capture(const char *text) { messages.push_back(text); }

// Reads files written into a scratch folder, which is the working directory
// meanwhile so that names in messages stay short.
class Reader : public ::testing::Test {
protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/inittab-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd = cwd;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Timing values and messages are global, so what an earlier test left must be reset.
    timing = timing_defaults;
    messages.clear();
    init_msg_hook = capture;
  }
  void TearDown() override {
    init_msg_hook = nullptr;
    free_initlist(list);
    timing = timing_defaults;
    // Go back before the folder is deleted, so that later tests do not run in a directory that no
    // longer exists.
    EXPECT_EQ(chdir(old_cwd.c_str()), 0);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  void write(const std::string &name, const std::string &text) {
    // The temporary stream is closed at the end of the statement, so the file is complete when it
    // is read. Binary mode keeps the bytes as given.
    std::ofstream(name, std::ios::binary) << text;
  }
  // Entries in file order, each as "id|term|word|word...".
  std::vector<std::string> read(const std::string &name) {
    char *buf = nullptr;
    size_t size = 0;
    // The list of the previous read goes in and the result takes its place, so TearDown has one
    // list to free.
    list = read_inittab(name.c_str(), &buf, &size, list);
    // Freed before the entries are looked at: they must not point into the file buffer.
    free(buf);
    std::vector<std::string> out;
    for (initline *e = list; e; e = e->next) {
      std::string s = std::string(e->line) + "|" + e->term;
      for (int i = 0; i < e->argc; i++)
        s += std::string("|") + e->argv[i];
      // The words must end in a null pointer, as the exec functions expect.
      EXPECT_EQ(e->argv[e->argc], nullptr);
      // The list has the newest entry first, so inserting at the front restores file order: b, a
      // becomes a, b.
      out.insert(out.begin(), s);
    }
    return out;
  }
  std::string dir, old_cwd;
  initline *list = nullptr;
};

// One file text with the entries and messages it must give. The name becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct Case {
  const char *name;
  const char *text;
  std::vector<std::string> entries;
  std::vector<std::string> messages;
};

const Case cases[] = {
    {"plain", "id:term:/bin/prog -a b\n", {"id|term|/bin/prog|-a|b"}, {}},
    {"quotes_group_words", "q::/bin/sh -c 'echo  a:b' x''y ''\n",
     {"q||/bin/sh|-c|echo  a:b|xy|"}, {}},
    {"backslash_outside_quotes", "b::a\\ b c\\'d \\\\ end\\\n", {"b||a b|c'd|\\|end\\"}, {}},
    {"backslash_inside_quotes_kept", "b::'a\\ b' '\\'\n", {"b||a\\ b|\\"}, {}},
    {"unclosed_quote_runs_to_end", "u::/bin/sh -c 'echo hi  there\n", {"u||/bin/sh|-c|echo hi  there"}, {}},
    {"tabs_separate_words", "t::\t/bin/x\t\ty\t\n", {"t||/bin/x|y"}, {}},
    {"no_trailing_newline", "n::/bin/x", {"n||/bin/x"}, {}},
    {"comments_and_blanks_counted",
     "# comment\n\n   \n\t# indented comment\n.delaytime 0\n", {}, {"f:5: bad time"}},
    {"colon_before_equals_is_entry", "t:A=B:/bin/x\n", {"t|A=B|/bin/x"}, {}},
    {"single_colon_dropped_silently", "one:colon=x\nok::/bin/y\n", {"ok||/bin/y"}, {}},
    {"no_command_refused", "a:term:\nb::   \nc::/bin/c\n", {"c||/bin/c"},
     {"f:1: no command", "f:2: no command"}},
    {"malformed", "just words\nok::/bin/ok\n", {"ok||/bin/ok"}, {"f:1: malformed line"}},
    {"bad_times", ".delaytime 0\n.testtime abc\n.maxdelay -5\n.delaynew\n", {},
     {"f:1: bad time", "f:2: bad time", "f:3: bad time", "f:4: bad line '.delaynew'"}},
    {"bad_directives", ".include\n.bogus 1\n.maxspawn\n  .delaytime\t\n", {},
     {"f:1: bad line '.include'", "f:2: bad line '.bogus'", "f:3: bad line '.maxspawn'",
      "f:4: bad line '.delaytime'"}},
    {"env_name_empty", "=value\n", {}, {"setenv: Invalid argument"}},
    {"missing_file_reported", ".include missing\nok::/bin/ok\n", {"ok||/bin/ok"},
     {"missing: No such file or directory"}},
    {"optional_missing_silent", ".include -missing\nok::/bin/ok\n", {"ok||/bin/ok"}, {}},
};

// Reader already derives from Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class ReaderCases : public Reader, public ::testing::WithParamInterface<Case> {};

TEST_P(ReaderCases, EntriesAndMessages) {
  const Case &c = GetParam();
  // The file name is part of the expected messages, as in "f:1: no command".
  write("f", c.text);
  EXPECT_EQ(read("f"), c.entries);
  EXPECT_EQ(messages, c.messages);
}

INSTANTIATE_TEST_SUITE_P(Lines, ReaderCases, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

TEST_F(Reader, DirectivesSetTimingAndKeepIt) {
  // Words after the number are ignored, a tab separates as well as a blank, and 0 is valid for
  // maxspawn although delaytime refuses it.
  write("f", ".delaytime 7\n.maxdelay 100 ignored words\n.testtime\t30\n.delaynew 2\n.maxspawn 0\n");
  read("f");
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(timing.delaytime.sec, 7);
  EXPECT_EQ(timing.maxdelay.sec, 100);
  EXPECT_EQ(timing.testtime.sec, 30);
  EXPECT_EQ(timing.delaynew.sec, 2);
  EXPECT_EQ(timing.maxspawn, 0u);

  // A later file without directives, or with bad ones, changes nothing.
  write("g", ".delaytime 0\n.maxdelay x\nok::/bin/ok\n");
  read("g");
  EXPECT_EQ(timing.delaytime.sec, 7);
  EXPECT_EQ(timing.maxdelay.sec, 100);

  write("h", ".maxspawn -1\n.delaytime 99999999999999\n");
  read("h");
  // The field is unsigned, so -1 becomes its largest value, while a time too large for the range
  // is cut to 2147483647.
  EXPECT_EQ(timing.maxspawn, 0xFFFFFFFFu);
  EXPECT_EQ(timing.delaytime.sec, 2147483647);
}

TEST_F(Reader, EnvironmentLines) {
  // The environment outlives a single test, so values from outside or from an earlier run are
  // removed first.
  unsetenv("INITTEST_A");
  unsetenv("INITTEST_B");
  unsetenv("INITTEST_C");
  // Only the first equals sign splits the line. Blanks before the name are dropped, those after
  // the value are kept, and colons after the equals sign do not make an entry. INITTEST_A is set
  // twice and the later line wins.
  write("f", "INITTEST_A=x = y=z  \n  INITTEST_B=\nINITTEST_C=a:b:c\nINITTEST_A=again\n");
  EXPECT_TRUE(read("f").empty());
  EXPECT_TRUE(messages.empty());
  EXPECT_STREQ(getenv("INITTEST_A"), "again");
  EXPECT_STREQ(getenv("INITTEST_B"), "");
  EXPECT_STREQ(getenv("INITTEST_C"), "a:b:c");

  write("g", "INITTEST_A=x = y=z  \n");
  read("g");
  // Reading the value in a file of its own shows what the second assignment hid above.
  EXPECT_STREQ(getenv("INITTEST_A"), "x = y=z  ");
  // Removing the line later does not unset the variable.
  write("h", "\n");
  read("h");
  EXPECT_STREQ(getenv("INITTEST_A"), "x = y=z  ");
}

TEST_F(Reader, IncludesJoinInPlace) {
  write("inc", "i1::/bin/i1\n.delaytime 0\n.delaytime 9\ni2::/bin/i2\n");
  // The same file is included twice, the second time as optional and after extra blanks, so its
  // entries and its message are expected twice.
  write("f", "a::/bin/a\n.include inc\nb::/bin/b\n.include -nothing\n.include   -inc\n");
  EXPECT_EQ(read("f"), (std::vector<std::string>{"a||/bin/a", "i1||/bin/i1", "i2||/bin/i2",
                                                 "b||/bin/b", "i1||/bin/i1", "i2||/bin/i2"}));
  // Line numbers count within the included file.
  EXPECT_EQ(messages, (std::vector<std::string>{"inc:2: bad time", "inc:2: bad time"}));
  // The refused 0 does not stop the rest of the included file: the 9 on the next line still
  // counts.
  EXPECT_EQ(timing.delaytime.sec, 9);
}

TEST_F(Reader, SelfIncludeStopsAtDepthLimit) {
  write("loop", "e::/bin/e\n.include loop\n");
  std::vector<std::string> entries = read("loop");
  // The outer file gives one entry and each permitted level one more: with a limit of 8 that makes
  // 9. Only the innermost include is refused, hence the single message.
  EXPECT_EQ(entries.size(), static_cast<size_t>(INITTAB_MAX_DEPTH + 1));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "loop:2: .include nested more than 8 deep");
}

TEST_F(Reader, LongLinesAndManyWords) {
  // Long enough to show that neither the length of a line nor the number of words meets a small
  // fixed limit.
  std::string word(70000, 'w');
  std::string line = "long::" + word;
  for (int i = 0; i < 300; i++)
    line += " " + std::to_string(i);
  write("f", line + "\n");
  std::vector<std::string> entries = read("f");
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_NE(list, nullptr);
  // The long word plus 300 numbers make 301 words, so the last index is 300 and holds "299".
  EXPECT_EQ(list->argc, 301);
  EXPECT_EQ(std::string(list->argv[0]), word);
  EXPECT_STREQ(list->argv[300], "299");
}

TEST(Equality, WordsDecideNotSpelling) {
  const struct {
    const char *a, *b;
    int equal;
  } cases[] = {
      {"x:t:/bin/a 'b c'", "x:t:  /bin/a b\\ c  ", 1},
      {"x:t:/bin/a b", "x:t:/bin/a b c", 0},
      {"x:t:/bin/a", "x:u:/bin/a", 0},
      {"x::/bin/a", "y::/bin/a", 0},
      {"x::/bin/a b", "x::/bin/a\tb", 1},
  };
  for (const auto &c : cases) {
    initline *a = scan_initline(c.a, "t", 1);
    initline *b = scan_initline(c.b, "t", 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(initline_equal(a, b), c.equal) << c.a << " vs " << c.b;
    // Scanned entries belong to the caller and are on no list, so each is freed here.
    free_initline(a);
    free_initline(b);
  }
}

} // namespace
