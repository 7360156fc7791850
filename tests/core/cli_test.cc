// The real program from the outside: init and its schema, the usage text,
// the pace options (refused values end the run before anything is created),
// the install root, and a database that cannot be opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "core/util.h"

namespace {

using rz_test::read_file;
using rz_test::temp_dir;
namespace fs = std::filesystem;

// Expected usage text, compared byte for byte with standard error.
constexpr char kUsage[] =
    "usage: rezuridovi {init|tick|dump|watch|forget|prune|status|probe|probe-ui|probe-stop|flags|flag-clear}\n"
    "  [--qpkg-root P] [--serial S] [--mode quick|full] [--wwn W] [--conf PATH]\n"
    "  probe pace: [--temp-limit auto|off|C] (default auto: the drive's own threshold) [--max-rate MiB/s]\n"
    "  surface test on a terminal (SSH):\n"
    "    rezuridovi probe-ui                         pick a disk, watch or start its test\n"
    "    rezuridovi probe --serial S --mode quick    start a test and watch it (q leaves, the test keeps running)\n"
    "    --ui2 256 colours (default on a 256-colour terminal) \xC2\xB7 --ui 16 colours \xC2\xB7 --plain progress lines\n"
    "    --json  the old foreground run that prints one JSON line (what the web API uses)\n";
// Pins the byte length so any edit to the expected text shows up here.
static_assert(sizeof kUsage - 1 == 697);

// Exact error lines for refused pace values; each comes with exit status 2.
constexpr char kTempLimitError[] = "rezuridovi: --temp-limit auto, off or 30..95 (degrees C)\n";
constexpr char kMaxRateError[] = "rezuridovi: --max-rate MiB/s (0 = no limit)\n";

struct cli_result {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// The program, behind the emulator in a cross build.
std::vector<std::string> program_words() {
  // Splits RZ_BIN_EMULATOR on whitespace, so an empty value leaves just RZ_BIN.
  std::vector<std::string> words;
  std::istringstream emu(RZ_BIN_EMULATOR);
  for (std::string w; emu >> w;) words.push_back(w);
  words.emplace_back(RZ_BIN);
  return words;
}

// Runs program (found on PATH when it has no slash) with args, standard
// input from /dev/null, and its two output streams captured; killed after 60 s.
cli_result run_cli_as(const std::string& program, const std::vector<std::string>& args) {
  // Output goes to files in a temp dir, so the parent need not read anything while it waits for
  // the child.
  temp_dir io;
  const std::string out_path = io / "out";
  const std::string err_path = io / "err";
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 marks a child that could not open its files and 127 an exec that failed; both come back
    // as the status.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp(argv[0], argv.data());  // the emulator is found on PATH
    ::_exit(127);
  }
  cli_result r;
  if (pid < 0) {
    ADD_FAILURE() << "fork";
    return r;
  }
  int st = 0;
  const double t0 = util_now_ms();
  // Polls every 10 ms; after 60 s the child is killed and a later waitpid reaps it.
  for (;;) {
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      ADD_FAILURE() << "waitpid";
      return r;
    }
    if (util_now_ms() - t0 > 60000.0) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "program did not end";
    }
    ::usleep(10000);
  }
  // A child ended by a signal, such as the kill above, reports -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

// Runs the program under test with args.
cli_result run_cli(const std::vector<std::string>& args) {
  std::vector<std::string> words = program_words();
  words.insert(words.end(), args.begin(), args.end());
  // The first word, emulator or binary, becomes the program and the rest its arguments.
  return run_cli_as(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
}

// Where the program keeps its database under a given install root.
std::string db_of(const std::string& root) { return root + "/var/platewick/platewick.db"; }

// A read-only look into a database file the program made.
class db_view {
 public:
  explicit db_view(const std::string& path, bool writable = false) {
    // Read-only unless writable is asked for; a failed open is recorded as a test failure.
    int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) ADD_FAILURE() << "open " << path;
  }
  ~db_view() { sqlite3_close(db_); }
  db_view(const db_view&) = delete;
  db_view& operator=(const db_view&) = delete;

  std::string text(const std::string& sql) const {
    sqlite3_stmt* st = nullptr;
    std::string v = "<none>";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      v = t != nullptr ? reinterpret_cast<const char*>(t) : "<null>";
    }
    sqlite3_finalize(st);
    return v;
  }
  void exec(const std::string& sql) const {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

 private:
  sqlite3* db_ = nullptr;
};

// "[YYYY-mm-dd HH:MM:SS] " then the message and a newline, nothing else.
std::regex log_line(const std::string& message) {
  // Escapes regex metacharacters so paths and messages match literally.
  std::string quoted = std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  // Exactly one line is allowed: timestamp, message and a single newline.
  return std::regex("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] " + quoted + "\n$");
}

TEST(Cli, InitCreatesTheSchemaAndSaysWhere) {
  temp_dir tmp;
  const std::string root = tmp / "root";
  const int64_t before = util_now_s();
  cli_result r = run_cli({"init", "--qpkg-root", root});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, log_line("schema ready at " + db_of(root)))) << r.err;
  ASSERT_TRUE(fs::is_regular_file(db_of(root)));

  {
    db_view db(db_of(root), true);
    // Twelve tables, user_version 1, auto_vacuum 2 and delete journal mode after init.
    EXPECT_EQ(db.text("SELECT count(*) FROM sqlite_master WHERE type='table'"), "12");
    EXPECT_EQ(db.text("PRAGMA user_version"), "1");
    EXPECT_EQ(db.text("PRAGMA auto_vacuum"), "2");
    EXPECT_EQ(db.text("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(db.text("SELECT group_concat(key) FROM (SELECT key FROM meta ORDER BY key)"),
              "schema_created_ts,version");
    EXPECT_EQ(db.text("SELECT value FROM meta WHERE key='version'"), "1.0");
    const int64_t created = std::stoll(db.text("SELECT value FROM meta WHERE key='schema_created_ts'"));
    EXPECT_GE(created, before);
    EXPECT_LE(created, util_now_s());
    // Changes both meta values so the second init shows which one it keeps.
    db.exec("UPDATE meta SET value='111' WHERE key='schema_created_ts'");
    db.exec("UPDATE meta SET value='x' WHERE key='version'");
  }

  r = run_cli({"init", "--qpkg-root", root});
  ASSERT_EQ(r.status, 0) << r.err;
  db_view db(db_of(root));
  // A rerun keeps the creation time but writes the version back.
  EXPECT_EQ(db.text("SELECT value FROM meta WHERE key='schema_created_ts'"), "111");
  EXPECT_EQ(db.text("SELECT value FROM meta WHERE key='version'"), "1.0");
}

TEST(Cli, UnknownWordsShowTheUsageAfterCreatingTheDatabase) {
  // Matching is exact, so the empty word and INIT are unknown too; each still creates the database
  // before the usage text.
  for (const char* word : {"frobnicate", "--help", "-h", "", "INIT"}) {
    temp_dir tmp;
    const std::string root = tmp / "root";
    cli_result r = run_cli({word, "--qpkg-root", root});
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.err, kUsage) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_TRUE(fs::is_regular_file(db_of(root))) << word;
  }
}

TEST(Cli, PaceOptionTable) {
  struct row { const char* option; const char* value; bool ok; };
  // The temperature limit takes 30..95, ignoring leading space or plus and trailing text.
  // 4294967341, which is 2^32 plus 45, is refused instead of wrapping to 45. The rate is refused
  // when negative, above 100000 (100000.5 included) or not finite. Words that give no number, such
  // as abc or empty, are accepted.
  const row rows[] = {
      {"--temp-limit", "30", true},     {"--temp-limit", "95", true},    {"--temp-limit", "45abc", true},
      {"--temp-limit", "auto", true},   {"--temp-limit", "off", true},   {"--temp-limit", " +45", true},
      {"--temp-limit", "29", false},    {"--temp-limit", "96", false},   {"--temp-limit", "abc", false},
      {"--temp-limit", "", false},      {"--temp-limit", "-1", false},   {"--temp-limit", "0", false},
      {"--temp-limit", "AUTO", false},  {"--temp-limit", "4294967341", false},
      {"--max-rate", "0", true},        {"--max-rate", "100000", true},  {"--max-rate", "abc", true},
      {"--max-rate", "1e5", true},      {"--max-rate", "12.5MiB", true}, {"--max-rate", "", true},
      {"--max-rate", "-1", false},      {"--max-rate", "100000.5", false}, {"--max-rate", "nan", false},
      {"--max-rate", "inf", false},     {"--max-rate", "-inf", false},   {"--max-rate", "1e400", false},
      {"--max-rate", "INFINITY", false},
  };
  int n = 0;
  for (const row& r : rows) {
    temp_dir tmp;
    // A fresh root for each row, so the existence checks see only this row's runs.
    const std::string root = tmp / ("root" + std::to_string(n++));
    // The refused value comes after the install root and before it: either
    // way nothing may be created.
    for (bool root_first : {true, false}) {
      std::vector<std::string> args = {"init"};
      if (root_first) args.insert(args.end(), {"--qpkg-root", root});
      args.insert(args.end(), {r.option, r.value});
      if (!root_first) args.insert(args.end(), {"--qpkg-root", root});
      cli_result res = run_cli(args);
      const std::string what = std::string(r.option) + " [" + r.value + "]";
      if (r.ok) {
        EXPECT_EQ(res.status, 0) << what << res.err;
        EXPECT_TRUE(fs::exists(db_of(root))) << what;
      } else {
        EXPECT_EQ(res.status, 2) << what;
        EXPECT_EQ(res.err, std::string(r.option) == "--temp-limit" ? kTempLimitError : kMaxRateError) << what;
        EXPECT_EQ(res.out, "") << what;
        // Not even the root directory is made when a value is refused.
        EXPECT_FALSE(fs::exists(root)) << what;
      }
    }
  }
}

TEST(Cli, RefusedOptionEndsTheRunEvenWithoutACommandWord) {
  temp_dir tmp;
  const std::string root = tmp / "root";
  // Even without a command word, the refused rate stops the run first.
  cli_result r = run_cli({"--max-rate", "-1", "--qpkg-root", root});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kMaxRateError);
  EXPECT_FALSE(fs::exists(root));
}

TEST(Cli, ValueOptionAsLastWordIsIgnored) {
  for (const char* option : {"--temp-limit", "--max-rate", "--serial"}) {
    temp_dir tmp;
    const std::string root = tmp / "root";
    // A value option with no word after it is dropped and init proceeds.
    cli_result r = run_cli({"init", "--qpkg-root", root, option});
    EXPECT_EQ(r.status, 0) << option << r.err;
  }
}

TEST(Cli, ValueOptionConsumesTheNextWordWhateverItIs) {
  temp_dir tmp;
  const std::string root = tmp / "root";
  // "--qpkg-root" is the serial here, so the install root is never given and
  // the refused rate after it is still seen.
  cli_result r = run_cli({"init", "--serial", "--qpkg-root", root, "--max-rate", "-5"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kMaxRateError);
  // Here --serial takes --max-rate as its value, so no rate is checked and the root is used.
  r = run_cli({"init", "--serial", "--max-rate", "--qpkg-root", root});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(db_of(root)));
}

TEST(Cli, LongInstallRootIsCutAt511) {
  temp_dir tmp;
  // A 600-character root whose first 511 characters end inside a directory
  // name, with every directory above the cut present.
  std::string value = tmp.path();
  while (value.size() < 600) value += "/" + std::string(99, 'd');
  // Directories of 99 characters joined with slashes, cut to exactly 600 characters.
  value.resize(600);
  std::string cut = value.substr(0, 511);
  // If character 511 is a slash, inserting /e after the temp dir shifts every later character by
  // two, so the cut lands inside a name.
  if (cut.back() == '/') {
    value.insert(tmp.path().size(), "/e");
    value.resize(600);
    cut = value.substr(0, 511);
  }
  // Only the directories above the cut exist beforehand.
  fs::create_directories(fs::path(cut).parent_path());

  cli_result r = run_cli({"init", "--qpkg-root", value});
  EXPECT_TRUE(fs::is_directory(cut + "/var/platewick"));
  // Nothing is created at the first 512 characters of the value.
  EXPECT_FALSE(fs::exists(value.substr(0, 512)));
  // SQLite's file layer takes paths of at most 512 bytes, so the database
  // itself cannot be opened this deep; either way the cut path is the one used.
  if (r.status == 0) {
    EXPECT_TRUE(std::regex_match(r.err, log_line("schema ready at " + db_of(cut)))) << r.err;
  } else {
    EXPECT_EQ(r.status, 1);
    // The error text must begin right after the timestamp's closing bracket.
    EXPECT_EQ(r.err.find("] cannot open db " + db_of(cut) + ": "), std::string(r.err).find(']')) << r.err;
  }
}

// Without a usable install root (none, or an empty one) and without the
// appliance's getcfg, the root is "rezuridovi-cli" beside the executable.
TEST(Cli, RootBesideTheExecutableWhenNoneIsGiven) {
  // A machine with getcfg would answer with its own root.
  if (fs::exists("/sbin/getcfg")) GTEST_SKIP() << "this machine answers through getcfg";
  temp_dir tmp;
  fs::create_directory(tmp / "bin");
  const std::string copy = tmp / "bin/rezuridovi";
  fs::copy_file(RZ_BIN, copy);
  // Owner read, write and execute, so the copy can be run.
  fs::permissions(copy, fs::perms::owner_all);
  const std::string want_db = db_of(tmp / "bin/rezuridovi-cli");

  for (bool empty_value : {true, false}) {
    std::vector<std::string> words = program_words();
    words.back() = copy;
    words.emplace_back("init");
    if (empty_value) words.insert(words.end(), {"--qpkg-root", ""});
    std::vector<std::string> args(words.begin() + 1, words.end());
    cli_result r = run_cli_as(words.front(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, log_line("schema ready at " + want_db))) << r.err;
    EXPECT_TRUE(fs::is_regular_file(want_db));
    // The root is removed so the second pass creates it anew.
    fs::remove_all(tmp / "bin/rezuridovi-cli");
  }
}

TEST(Cli, RootWithMissingParentCannotHoldTheDatabase) {
  temp_dir tmp;
  const std::string root = tmp / "x/y/z";
  // Exit 1 for every word, even the unknown one that would otherwise give 2, so the database is
  // opened before the word is handled.
  for (const char* word : {"init", "frobnicate", "status"}) {
    cli_result r = run_cli({word, "--qpkg-root", root});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_TRUE(std::regex_match(r.err, std::regex("^\\[[0-9: -]{19}\\] cannot open db " + db_of(root) + ": .+\n$")))
        << word << ": " << r.err;
    EXPECT_EQ(r.out, "") << word;
  }
  // No directory of the missing chain is created.
  EXPECT_FALSE(fs::exists(tmp / "x"));
}

TEST(Cli, LeadingOptionBecomesTheCommandWordPastSixtyEightWords) {
  temp_dir tmp;
  const std::string root = tmp / "root";
  std::vector<std::string> args = {"--plain", "--qpkg-root", root};
  while (args.size() < 69) args.emplace_back("filler");
  cli_result r = run_cli(args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kUsage);
  EXPECT_TRUE(fs::is_regular_file(db_of(root)));

  // One word fewer: the terminal front end is supplied as the command.
  args.pop_back();
  temp_dir tmp2;
  args[2] = tmp2 / "root";
  r = run_cli(args);
  EXPECT_EQ(r.err.find("usage: rezuridovi"), std::string::npos) << r.err;
}

}  // namespace
