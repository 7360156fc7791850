#include "probe/state_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/paths.h"
#include "core/test_support.h"
#include "core/util.h"
#include "probe/probe_stop.h"
#include "probe/result_row.h"
#include "probe/state_fixtures.h"

namespace {

using rz_test::read_file;
using rz_test::write_file;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A private var directory with the database beside it and g_probe's paths
// built for `serial`.
class state_file_env : public ::testing::Test {
 protected:
  void SetUp() override {
    util_strlcpy(g_var_dir, sizeof g_var_dir, dir_.path().c_str());
    util_strlcpy(g_db_path, sizeof g_db_path, (dir_ / "platewick.db").c_str());
    rz_test::fixture_running();
    probe_paths_init("ZA1B2C3D");
  }
  void TearDown() override { db_close(); }

  std::string probe_dir() const { return dir_ / "probe"; }
  std::string json_path() const { return probe_dir() + "/ZA1B2C3D.json"; }
  std::string tmp_path() const { return json_path() + ".tmp"; }

  // The root member `key` of a document as its text stands.
  static std::string member(const std::string& doc, const char* key) {
    json_doc d;
    if (!d.parse(doc.data(), doc.size()) || d.root() < 0) return "<not json>";
    int i = json_obj_get(d, 0, key);
    if (i < 0) return "<missing>";
    return std::string(doc.data() + d.toks[i].start, static_cast<size_t>(d.toks[i].end - d.toks[i].start));
  }

  // Number of `probes` rows, read through a connection of our own.
  int64_t probe_rows(const char* where = "1") {
    if (!exists(g_db_path)) return 0;
    if (db_open(0) != 0) return -1;
    int64_t n = rz_test::count(std::string("SELECT count(*) FROM probes WHERE ") + where);
    db_close();
    return n;
  }

  rz_test::temp_dir dir_;
};

TEST_F(state_file_env, PathsComeFromTheVarDirectoryAndTheGivenSerial) {
  EXPECT_EQ(std::string(g_probe.probe_dir), probe_dir());
  EXPECT_EQ(std::string(g_probe.json_path), json_path());
  EXPECT_EQ(std::string(g_probe.lock_path), probe_dir() + "/ZA1B2C3D.lock");
  struct stat st {};
  ASSERT_EQ(::stat(probe_dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  probe_paths_init("ZA1B2C3D");  // an existing directory is fine

  // A serial that is not a plain name leads nowhere.
  probe_paths_init("../../etc/passwd");
  EXPECT_STREQ(g_probe.json_path, "");
  EXPECT_STREQ(g_probe.lock_path, "");
  EXPECT_EQ(probe_state_file_write("x", 1, 0), -1);
}

TEST_F(state_file_env, WriteReplacesTheWholeFile) {
  ASSERT_EQ(probe_state_file_write("{\"a\":12345}", 11, 0), 0);
  ASSERT_EQ(probe_state_file_write("{\"b\":1}xyz", 7, 1), 0);  // exactly len bytes
  EXPECT_EQ(read_file(json_path()), "{\"b\":1}");
  EXPECT_FALSE(exists(tmp_path()));
}

TEST_F(state_file_env, LeftoverTemporaryFileIsReplaced) {
  write_file(tmp_path(), std::string(5000, 'x'));
  ASSERT_EQ(probe_state_file_write("{}", 2, 0), 0);
  EXPECT_EQ(read_file(json_path()), "{}");
  EXPECT_FALSE(exists(tmp_path()));
}

TEST_F(state_file_env, SymlinkAtTheTemporaryNameIsNeverFollowed) {
  const std::string victim = dir_ / "victim";
  write_file(victim, "precious");
  ASSERT_EQ(::symlink(victim.c_str(), tmp_path().c_str()), 0);
  ASSERT_EQ(probe_state_file_write("{\"v\":1}", 7, 0), 0);
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(json_path()), "{\"v\":1}");
  EXPECT_FALSE(exists(tmp_path()));

  // A dangling link must not create its target either.
  const std::string nowhere = dir_ / "created-through-link";
  ASSERT_EQ(::symlink(nowhere.c_str(), tmp_path().c_str()), 0);
  ASSERT_EQ(probe_state_file_write("{}", 2, 1), 0);
  EXPECT_FALSE(exists(nowhere));
}

TEST_F(state_file_env, FailedWriteLeavesTheOldFile) {
  ASSERT_EQ(probe_state_file_write("{\"old\":1}", 9, 0), 0);
  // Something that is not a file sits at the temporary name.
  ASSERT_EQ(::mkdir(tmp_path().c_str(), 0755), 0);
  write_file(tmp_path() + "/keep", "x");
  EXPECT_EQ(probe_state_file_write("{\"new\":1}", 9, 1), -1);
  EXPECT_EQ(read_file(json_path()), "{\"old\":1}");

  // A missing directory fails as well.
  EXPECT_EQ(probe_state_file_write_at((dir_ / "no/such.json").c_str(), "{}", 2, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(state_file_env, ReadTakesOnlyARegularFile) {
  write_file(json_path(), "{\"v\":1}");
  sbuf text;
  EXPECT_EQ(probe_state_file_read(json_path().c_str(), 64, &text), 7);
  EXPECT_STREQ(text.c_str(), "{\"v\":1}");
  sbuf small;
  EXPECT_EQ(probe_state_file_read(json_path().c_str(), 6, &small), -1);

  const std::string link = dir_ / "link.json";
  ASSERT_EQ(::symlink(json_path().c_str(), link.c_str()), 0);
  sbuf via_link;
  EXPECT_EQ(probe_state_file_read(link.c_str(), 64, &via_link), -1);

  const std::string fifo = dir_ / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  sbuf from_fifo;
  EXPECT_EQ(probe_state_file_read(fifo.c_str(), 64, &from_fifo), -1);  // and returns at once
}

TEST_F(state_file_env, UnforcedSavesAreOneSecondApart) {
  probe_state_save(0);
  ASSERT_TRUE(exists(json_path()));
  ::unlink(json_path().c_str());
  probe_state_save(0);  // right after: dropped
  EXPECT_FALSE(exists(json_path()));
  probe_state_save(1);  // forced: written
  EXPECT_TRUE(exists(json_path()));

  ::unlink(json_path().c_str());
  g_probe.last_save_ms = util_now_ms() - 400.0;
  probe_state_save(0);
  EXPECT_FALSE(exists(json_path()));
  g_probe.last_save_ms = util_now_ms() - 1001.0;
  probe_state_save(0);
  EXPECT_TRUE(exists(json_path()));
}

TEST_F(state_file_env, FailedWriteStillStartsTheGap) {
  util_strlcpy(g_probe.json_path, sizeof g_probe.json_path, (dir_ / "no/such.json").c_str());
  probe_state_save(0);
  EXPECT_GT(g_probe.last_save_ms, 0.0);
  probe_paths_init("ZA1B2C3D");
  probe_state_save(0);
  EXPECT_FALSE(exists(json_path()));
}

TEST_F(state_file_env, SaveStampsTheTimeAndTheEstimate) {
  const int64_t before = util_now_s();
  probe_state_save(1);
  const std::string running = read_file(json_path());
  const int64_t updated = std::stoll(member(running, "updated_ts"));
  EXPECT_GE(updated, before);
  EXPECT_LE(updated, util_now_s());
  EXPECT_GT(std::stoll(member(running, "eta_s")), 0);
  EXPECT_EQ(member(running, "pid"), std::to_string(::getpid()));

  util_strlcpy(g_probe.status, sizeof g_probe.status, "stopped");
  g_probe.eta_s = 99;
  probe_state_save(1);
  EXPECT_EQ(member(read_file(json_path()), "eta_s"), "0");
  EXPECT_EQ(g_probe.eta_s, 0);
}

TEST_F(state_file_env, CutDocumentNeverReplacesAGoodOne) {
  probe_state_save(1);
  const std::string good = read_file(json_path());
  g_probe.last_save_ms = 0;
  probe_state_save_using(1, [](sbuf* out) {
    sb_append(out, "{\"v\":1,\"serial\":");
    return -1;
  });
  EXPECT_EQ(read_file(json_path()), good);
  EXPECT_FALSE(exists(tmp_path()));
}

// A reader in another process polls the file while the test rewrites it
// hundreds of times with documents of changing size: every read must be one
// whole document.
TEST_F(state_file_env, ReaderNeverSeesAPartialDocument) {
  probe_state_save(1);
  const std::string path = json_path();
  int done_pipe[2];
  int result_pipe[2];
  ASSERT_EQ(::pipe(done_pipe), 0);
  ASSERT_EQ(::pipe(result_pipe), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(done_pipe[1]);
    ::close(result_pipe[0]);
    ::fcntl(done_pipe[0], F_SETFL, O_NONBLOCK);
    long reads = 0, bad = 0;
    for (;;) {
      char c;
      bool last = ::read(done_pipe[0], &c, 1) == 0;  // writer finished: one more read
      sbuf text;
      if (util_read_file(path.c_str(), &text, k_probe_state_max) <= 0) {
        ++bad;
      } else {
        json_doc d;
        int64_t cells = -1;
        int codes = d.parse(text.c_str(), text.len) ? ::json_path(d, 0, "map.codes") : -1;
        if (codes < 0 || !json_get_int64(d, 0, "map.cells", &cells) ||
            d.toks[codes].end - d.toks[codes].start != cells) {
          ++bad;
        }
      }
      ++reads;
      if (last) break;
    }
    long result[2] = {reads, bad};
    ssize_t w = ::write(result_pipe[1], result, sizeof result);
    ::_exit(w == static_cast<ssize_t>(sizeof result) ? 0 : 1);
  }

  ::close(done_pipe[0]);
  ::close(result_pipe[1]);
  for (int i = 0; i < 400; ++i) {
    // Sizes vary by several kilobytes from one write to the next.
    g_probe.bad_count = (i % 3) * 40;
    g_probe.cells_done = static_cast<uint32_t>(100 + i);
    g_probe.last_save_ms = 0;
    probe_state_save(0);
  }
  ::close(done_pipe[1]);
  long result[2] = {0, -1};
  ASSERT_EQ(::read(result_pipe[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
  ::close(result_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(result[0], 0);
  EXPECT_EQ(result[1], 0) << "partial reads out of " << result[0];
  EXPECT_FALSE(exists(tmp_path()));
}

TEST(state_file, MarkFailed) {
  const std::string msg = k_probe_stale_error;
  struct mark_case {
    const char* in;
    const char* error;
    std::string out;  // "" = not a stale document
  } cases[] = {
      {"{\"v\":1,\"status\":\"running\",\"pid\":77}", k_probe_stale_error, "{\"v\":1,\"status\":\"failed\",\"pid\":77}"},
      {"{\"status\":\"running\",\"error\":null}", k_probe_stale_error,
       "{\"status\":\"failed\",\"error\":\"" + msg + "\"}"},
      {"{\"error\":\"\",\"x\":[1,{\"status\":\"done\"}],\"status\":\"running\"}", "say \"why\"",
       "{\"error\":\"say \\\"why\\\"\",\"x\":[1,{\"status\":\"done\"}],\"status\":\"failed\"}"},
      {"{ \"status\" : \"running\" ,\n \"error\" : \"was\\\"here\" }", "e",
       "{ \"status\" : \"failed\" ,\n \"error\" : \"e\" }"},
      // Only the root's members count, and the first of a repeated key.
      {"{\"selftest\":{\"status\":\"running\",\"error\":\"x\"},\"status\":\"running\"}", "e",
       "{\"selftest\":{\"status\":\"running\",\"error\":\"x\"},\"status\":\"failed\"}"},
      {"{\"status\":\"running\",\"status\":\"done\"}", "e", "{\"status\":\"failed\",\"status\":\"done\"}"},
      {"{\"selftest\":{\"status\":\"running\"},\"status\":\"done\"}", "e", ""},
      {"{\"status\":\"done\",\"error\":\"\"}", "e", ""},
      {"{\"status\":\"Running\"}", "e", ""},
      {"{\"status\":1}", "e", ""},
      {"[\"status\",\"running\"]", "e", ""},
      {"{\"status\":\"running\"", "e", ""},
      {"", "e", ""},
  };
  for (const auto& c : cases) {
    sbuf out;
    const int fixed = probe_state_mark_failed(c.in, std::strlen(c.in), c.error, &out);
    EXPECT_EQ(fixed, c.out.empty() ? 0 : 1) << c.in;
    if (fixed) {
      EXPECT_EQ(std::string(out.c_str(), out.len), c.out) << c.in;
    }
  }
}

TEST(state_file, PidFromStateText) {
  struct pid_case {
    const char* text;
    int pid;
    int64_t raw;
  } cases[] = {
      {"{\"v\":1,\"pid\":4321,\"status\":\"running\"}", 4321, 4321},
      {"{\"pid\":2}", 2, 2},
      {"{\"pid\":2147483647}", INT32_MAX, INT32_MAX},
      {"{\"pid\":2147483648}", 0, 2147483648LL},
      {"{\"pid\":4294967295}", 0, 4294967295LL},  // would be -1 in 32 bits: every process
      {"{\"pid\":-1}", 0, -1},
      {"{\"pid\":0}", 0, 0},
      {"{\"pid\":1}", 0, 1},
      {"{\"pid\":null}", 0, 0},
      {"{\"serial\":\"x\"}", 0, 0},
      {"{\"pid\":99999999999999999999999}", 0, LLONG_MAX},
  };
  for (const auto& c : cases) {
    int64_t raw = -7;
    EXPECT_EQ(probe_state_text_pid(c.text, &raw), c.pid) << c.text;
    EXPECT_EQ(raw, c.raw) << c.text;
  }
  EXPECT_EQ(probe_state_text_pid(nullptr, nullptr), 0);
}

// ---- stale repair ------------------------------------------------------------

class stale_repair : public state_file_env {
 protected:
  // The file a test process left when it died mid-map.
  void leave_running_file() {
    probe_state_save(1);
    rz_test::fixture_failed();  // the next process starts from scratch
    probe_paths_init("ZA1B2C3D");
  }

  // Both steps of the repair at once: 1 when a stale file was repaired.
  static int finalize_stale(const char* serial) {
    if (!probe_stale_repair_file(serial, 1)) return 0;
    probe_stale_record(serial);
    return 1;
  }

  // The pending copy of the dead test of the fixture.
  std::string pending_path() const { return json_path() + ".1765550000"; }
};

TEST_F(stale_repair, RunningFileBecomesFailedWithOneRow) {
  leave_running_file();
  const int64_t before = util_now_s();
  ASSERT_EQ(finalize_stale("ZA1B2C3D"), 1);
  const std::string doc = read_file(json_path());
  EXPECT_EQ(member(doc, "status"), "failed");
  EXPECT_EQ(member(doc, "error"), k_probe_stale_error);
  EXPECT_EQ(member(doc, "pid"), std::to_string(::getpid()));  // the rest stays as it was
  EXPECT_EQ(member(doc, "phase"), "verify");

  ASSERT_EQ(db_open(0), 0);
  {
    db_stmt st(
        "SELECT serial,wwn,mode,status,verdict IS NULL,started_ts,finished_ts,result_json,disk_id IS NULL FROM probes");
    ASSERT_TRUE(st.row());
    EXPECT_STREQ(st.col_text(0), "ZA1B2C3D");
    EXPECT_STREQ(st.col_text(1), "5000c500a1b2c3d4");
    EXPECT_STREQ(st.col_text(2), "quick");
    EXPECT_STREQ(st.col_text(3), "failed");
    EXPECT_EQ(st.col_int(4), 1);
    EXPECT_EQ(st.col_int64(5), 1765550000);
    EXPECT_GE(st.col_int64(6), before);
    EXPECT_EQ(std::string(st.col_text(7)), doc);
    EXPECT_EQ(st.col_int(8), 1);
    EXPECT_FALSE(st.row());
  }
  db_close();

  // Repaired once: the file no longer says "running".
  EXPECT_EQ(finalize_stale("ZA1B2C3D"), 0);
  EXPECT_EQ(probe_rows(), 1);
}

TEST_F(stale_repair, ModeAndStartFallBack) {
  write_file(json_path(), "{\"status\":\"running\",\"mode\":\"full\",\"error\":\"\"}");
  const int64_t before = util_now_s();
  ASSERT_EQ(finalize_stale("ZA1B2C3D"), 1);
  EXPECT_EQ(probe_rows("mode='full' AND wwn IS NULL"), 1);
  EXPECT_EQ(probe_rows(("started_ts>=" + std::to_string(before)).c_str()), 1);

  write_file(json_path(), "{\"status\":\"running\",\"mode\":\"FULL\",\"started_ts\":5}");
  ASSERT_EQ(finalize_stale("ZA1B2C3D"), 1);
  EXPECT_EQ(probe_rows("mode='quick' AND started_ts=5"), 1);
}

TEST_F(stale_repair, FilesThatAreNotStaleAreLeftAlone) {
  EXPECT_EQ(finalize_stale("ZA1B2C3D"), 0);  // none

  const std::string done = "{\"status\":\"done\",\"error\":\"\"}";
  write_file(json_path(), done);
  EXPECT_EQ(finalize_stale("ZA1B2C3D"), 0);
  EXPECT_EQ(read_file(json_path()), done);

  write_file(json_path(), "");
  EXPECT_EQ(finalize_stale("ZA1B2C3D"), 0);
  write_file(json_path(), "{\"status\":\"running\"");
  EXPECT_EQ(finalize_stale("ZA1B2C3D"), 0);

  // Over 4 MiB.
  write_file(json_path(), "{\"status\":\"running\",\"pad\":\"" + std::string(k_probe_state_max, 'x') + "\"}");
  EXPECT_EQ(finalize_stale("ZA1B2C3D"), 0);

  // A FIFO planted there must not block the repair.
  ::unlink(json_path().c_str());
  ASSERT_EQ(::mkfifo(json_path().c_str(), 0644), 0);
  EXPECT_EQ(finalize_stale("ZA1B2C3D"), 0);
  EXPECT_EQ(probe_rows(), 0);
}

// A file whose writer still runs as a test of this disk (its lock file was
// deleted under it) is not repaired.
TEST_F(stale_repair, LiveWriterIsNotStale) {
  const std::string scripts = dir_ / "bin";
  ASSERT_EQ(::mkdir(scripts.c_str(), 0755), 0);
  write_file(scripts + "/probe", "sleep 30\nexit 0\n");
  pid_t live = ::fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    // The shell runs the script "probe" with the command line of a test.
    if (::chdir(scripts.c_str()) == 0) {
      ::execl("/bin/sh", "/opt/x/rezuridovi", "probe", "--serial", "ZA1B2C3D", static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  std::string doc = "{\"v\":1,\"pid\":" + std::to_string(live) + ",\"status\":\"running\",\"error\":\"\"}";
  write_file(json_path(), doc);
  // Until the shell has started, its command line is ours.
  for (int i = 0; i < 200 && !probe_pid_is_probe(live, "ZA1B2C3D"); ++i) ::usleep(10000);
  EXPECT_EQ(finalize_stale("ZA1B2C3D"), 0);
  EXPECT_EQ(read_file(json_path()), doc);

  ::kill(live, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(live, &status, 0), live);
  EXPECT_EQ(finalize_stale("ZA1B2C3D"), 1);  // now it is
  EXPECT_EQ(probe_rows(), 1);
}

// A rewrite that fails does not cost the row, and the repair that finally
// rewrites the file finds it in place.
TEST_F(stale_repair, FailedRewriteStillGetsExactlyOneRow) {
  leave_running_file();
  const std::string stale = read_file(json_path());
  ASSERT_EQ(::mkdir(tmp_path().c_str(), 0755), 0);
  write_file(tmp_path() + "/keep", "x");
  EXPECT_EQ(finalize_stale("ZA1B2C3D"), 1);
  EXPECT_EQ(read_file(json_path()), stale);
  EXPECT_EQ(probe_rows("status='failed'"), 1);

  ASSERT_EQ(::unlink((tmp_path() + "/keep").c_str()), 0);
  ASSERT_EQ(::rmdir(tmp_path().c_str()), 0);
  EXPECT_EQ(finalize_stale("ZA1B2C3D"), 1);
  EXPECT_EQ(member(read_file(json_path()), "status"), "failed");
  EXPECT_EQ(probe_rows(), 1);
  EXPECT_FALSE(exists(pending_path()));
}

TEST_F(stale_repair, TwoStepsLetTheLockGoBeforeTheDatabase) {
  leave_running_file();
  unique_fd lock;
  ASSERT_EQ(probe_lock_open_and_flock(g_probe.lock_path, &lock), 0);
  ASSERT_EQ(probe_stale_repair_file("ZA1B2C3D", 1), 1);
  lock.reset();

  // The file is already repaired before any row exists; its copy waits.
  const std::string doc = read_file(json_path());
  EXPECT_EQ(member(doc, "status"), "failed");
  EXPECT_FALSE(exists(g_db_path));
  EXPECT_EQ(read_file(pending_path()), doc);

  EXPECT_EQ(probe_stale_record("ZA1B2C3D"), 1);
  EXPECT_EQ(probe_rows("status='failed' AND mode='quick' AND started_ts=1765550000"), 1);
  EXPECT_FALSE(exists(pending_path()));
  EXPECT_EQ(probe_stale_repair_file("ZA1B2C3D", 1), 0);
  EXPECT_EQ(probe_stale_record("ZA1B2C3D"), 0);
}

// A repair killed at any point is finished by the next one, with exactly one
// "failed" row.
TEST_F(stale_repair, KilledRepairIsFinishedWithOneRow) {
  enum killed_at { after_copy, after_rewrite, after_row };
  for (killed_at k : {after_copy, after_rewrite, after_row}) {
    SCOPED_TRACE(static_cast<int>(k));
    ::unlink(g_db_path);
    rz_test::fixture_running();
    probe_paths_init("ZA1B2C3D");
    leave_running_file();
    const std::string stale = read_file(json_path());
    ASSERT_EQ(probe_stale_repair_file("ZA1B2C3D", k == after_copy ? 0 : 1), 1);
    if (k == after_copy) {
      EXPECT_EQ(read_file(json_path()), stale);
    }
    if (k == after_row) {
      const std::string copy = read_file(pending_path());
      ASSERT_EQ(probe_stale_record("ZA1B2C3D"), 1);
      write_file(pending_path(), copy);  // the kill came before its removal
    }

    // The next repair.
    probe_stale_repair_file("ZA1B2C3D", 1);
    EXPECT_EQ(probe_stale_record("ZA1B2C3D"), 1);
    EXPECT_EQ(probe_rows("status='failed' AND started_ts=1765550000"), 1);
    EXPECT_EQ(probe_rows(), 1);
    EXPECT_EQ(member(read_file(json_path()), "status"), "failed");
    EXPECT_FALSE(exists(pending_path()));
  }
}

// A new test writes its own state over the dead test's file before the dead
// test's row is written: the pending copy still gets it, once.
TEST_F(stale_repair, NewTestOverwritesTheFileBeforeTheRow) {
  leave_running_file();
  ASSERT_EQ(probe_stale_repair_file("ZA1B2C3D", 0), 1);
  const std::string dead = read_file(pending_path());
  const std::string next = "{\"v\":1,\"serial\":\"ZA1B2C3D\",\"status\":\"running\",\"started_ts\":1765559999}";
  write_file(json_path(), next);

  EXPECT_EQ(probe_stale_record("ZA1B2C3D"), 1);
  EXPECT_EQ(read_file(json_path()), next);
  EXPECT_EQ(probe_rows("status='failed' AND started_ts=1765550000"), 1);
  EXPECT_EQ(probe_rows(), 1);
  ASSERT_EQ(db_open(0), 0);
  {
    db_stmt st("SELECT result_json FROM probes");
    ASSERT_TRUE(st.row());
    EXPECT_EQ(std::string(st.col_text(0)), dead);
    EXPECT_EQ(member(dead, "error"), k_probe_stale_error);
  }
  db_close();
}

// A test that wrote its own row and died before its final file leaves a
// "running" file: the repair marks it failed and adds no second row, also
// when the drive's serial differs from the one given in case.
TEST_F(stale_repair, TestWithItsRowIsNotRecordedAgain) {
  write_file(json_path(),
             "{\"serial\":\"Za1b2c3d\",\"mode\":\"full\",\"status\":\"running\",\"error\":\"\",\"started_ts\":42}");
  ASSERT_GE(probe_db_record("Za1b2c3d", "", "full", "done", "good", 42, 99, "{}"), 1);
  EXPECT_EQ(finalize_stale("ZA1B2C3D"), 1);
  EXPECT_EQ(member(read_file(json_path()), "status"), "failed");
  EXPECT_EQ(probe_rows(), 1);
  EXPECT_EQ(probe_rows("status='done'"), 1);
}

// Dead tests that piled up (each repair killed before its row) are all
// recorded; files of other serials and other files beside them are not.
TEST_F(stale_repair, EveryPendingCopyOfTheSerialIsFinished) {
  const std::string dir = probe_dir();
  write_file(json_path() + ".100", "{\"status\":\"failed\",\"mode\":\"full\"}");
  write_file(json_path() + ".-7", "{\"status\":\"failed\"}");
  const std::vector<std::string> others = {json_path() + ".tmp", json_path() + ".12x", json_path() + ".+5",
                                           json_path() + ".", dir + "/ZA1B2C3D.jsonx.5", dir + "/ZA1B2C3D.json.5.json",
                                           dir + "/ZA1B2C3.json.5", json_path() + ".100.tmp"};
  for (const auto& o : others) write_file(o, "{\"status\":\"failed\"}");

  EXPECT_EQ(probe_stale_record("ZA1B2C3D"), 2);
  EXPECT_EQ(probe_rows("serial='ZA1B2C3D' AND status='failed'"), 2);
  EXPECT_EQ(probe_rows("started_ts=100 AND mode='full'"), 1);
  EXPECT_EQ(probe_rows("started_ts=-7 AND mode='quick'"), 1);
  EXPECT_FALSE(exists(json_path() + ".100"));
  for (const auto& o : others) EXPECT_TRUE(exists(o)) << o;
}

// Without a database to write to, the copy stays for a later repair.
TEST_F(stale_repair, CopyStaysUntilTheRowIsWritten) {
  leave_running_file();
  ASSERT_EQ(::mkdir(g_db_path, 0755), 0);  // no database can be opened there
  EXPECT_EQ(finalize_stale("ZA1B2C3D"), 1);
  EXPECT_TRUE(exists(pending_path()));
  ASSERT_EQ(::rmdir(g_db_path), 0);
  EXPECT_EQ(probe_stale_record("ZA1B2C3D"), 1);
  EXPECT_EQ(probe_rows(), 1);
  EXPECT_FALSE(exists(pending_path()));
}

// ---- locks -------------------------------------------------------------------

TEST_F(state_file_env, LockIsTakenOnceAtATime) {
  unique_fd a, b;
  ASSERT_EQ(probe_lock_open_and_flock(g_probe.lock_path, &a), 0);
  EXPECT_EQ(probe_lock_open_and_flock(g_probe.lock_path, &b), 1);
  EXPECT_TRUE(b.valid());  // kept for a later try
  a.reset();
  EXPECT_EQ(probe_lock_try(g_probe.lock_path, &b), 0);
}

TEST_F(state_file_env, LockFileMustBeARegularFileOfItsOwn) {
  const std::string victim = dir_ / "victim";
  write_file(victim, "precious");
  ASSERT_EQ(::symlink(victim.c_str(), g_probe.lock_path), 0);
  unique_fd fd;
  EXPECT_EQ(probe_lock_open_and_flock(g_probe.lock_path, &fd), -1);
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(read_file(victim), "precious");

  ::unlink(g_probe.lock_path);
  ASSERT_EQ(::mkfifo(g_probe.lock_path, 0644), 0);
  EXPECT_EQ(probe_lock_open_and_flock(g_probe.lock_path, &fd), -1);
  ::unlink(g_probe.lock_path);
  ASSERT_EQ(::mkdir(g_probe.lock_path, 0755), 0);
  EXPECT_EQ(probe_lock_open_and_flock(g_probe.lock_path, &fd), -1);
}

TEST_F(state_file_env, LockOnAFileNoLongerAtItsPathIsRetaken) {
  // Opened just before the lock file was deleted and a new holder locked
  // its successor: locking the old file must not count.
  unique_fd late;
  ASSERT_EQ(probe_lock_open(g_probe.lock_path, &late), 0);
  ::unlink(g_probe.lock_path);
  unique_fd holder;
  ASSERT_EQ(probe_lock_open_and_flock(g_probe.lock_path, &holder), 0);
  EXPECT_EQ(probe_lock_try(g_probe.lock_path, &late), 1);

  // With the path gone and nobody holding it, the new file is the lock.
  holder.reset();
  unique_fd orphan;
  ASSERT_EQ(probe_lock_open(g_probe.lock_path, &orphan), 0);
  ::unlink(g_probe.lock_path);
  ASSERT_EQ(probe_lock_try(g_probe.lock_path, &orphan), 0);
  struct stat held {}, named {};
  ASSERT_EQ(::fstat(orphan.get(), &held), 0);
  ASSERT_EQ(::stat(g_probe.lock_path, &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);
}

}  // namespace
