/*
 * Tests the parser that turns a disk test's JSON state document into a probe_view, and the reader
 * that finds that document by serial under g_var_dir. Most tests start from a golden document,
 * swap single key texts with `with`, and parse it at a chosen "now" through `parse`. For a running
 * test, the parser looks for a process that can be checked: its command line must name this
 * program's test of that serial. If there is none, it goes by how long ago the document was
 * updated. A forked fake process and a reaped dead pid stand in for the live and gone cases. The
 * ProbeStateRead fixture points g_var_dir at a temporary directory so file checks run against real
 * FIFOs, links, directories and sparse files.
 */
#include "ui/probe_view.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

#include "core/paths.h"
#include "core/test_support.h"
#include "core/util.h"

namespace {

// The serial the golden documents belong to. It is also the serial the fake process names on its
// command line, so a parse with any other serial treats that process as not its test.
constexpr const char* kSerial = "ZL2ABC01";
// "updated_ts" of the running golden document.
constexpr int64_t kUpdated = 1765500600;

// Reads a golden document from the "ui" directory under the RZ_TEST_DATA data directory.
std::string golden(const std::string& name) { return rz_test::read_file(std::string(RZ_TEST_DATA) + "/ui/" + name); }

// Replaces the first occurrence of `from` (which must be there) by `to`.
std::string with(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  // A missing `from` is reported but does not stop the test; the text comes back unchanged.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A view that releases its codes however the test ends.
struct owned_view {
  // probe_view_release runs in the destructor, so the codes buffer is freed even when an ASSERT
  // returns early. operator-> lets the tests write v->field.
  probe_view v{};
  ~owned_view() { probe_view_release(&v); }
  probe_view* operator->() { return &v; }
};

// The default "now" is 10 s after the golden update time. That keeps running documents fresh, well
// under the 300 s age the stale tests show.
int parse(owned_view& view, const std::string& text, int64_t now_s = kUpdated + 10, const char* serial = kSerial) {
  return probe_view_parse(text.data(), text.size(), serial, now_s, &view.v);
}

// A process whose command line is that of this program's test of `serial`:
// a shell named "rezuridovi" running a script named "probe".
class fake_test_process {
 public:
  // The child runs /bin/sh with argv[0] "rezuridovi" on an endless-loop script, followed by the
  // arguments of a test of `serial`. If chdir or exec fails it leaves with 127, so a failure shows
  // up as the start check below timing out.
  fake_test_process(const rz_test::temp_dir& dir, const char* serial) {
    rz_test::write_file(dir / "probe", "while :; do sleep 1; done\n");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.path().c_str()) == 0) {
        ::execl("/bin/sh", "rezuridovi", "probe", "--json", "--serial", serial, static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    // Wait until the exec has happened, so the command line is the new one.
    std::string path = "/proc/" + std::to_string(pid_) + "/cmdline";
    // Polls /proc/<pid>/cmdline up to 500 times at 10 ms, about 5 s. Until the exec happens, the
    // child still carries this test binary's command line, which the parser would not accept as a
    // test.
    for (int i = 0; i < 500; ++i) {
      if (rz_test::read_file(path).rfind("rezuridovi", 0) == 0) return;
      ::usleep(10000);
    }
    ADD_FAILURE() << "the fake test process did not start";
  }
  // SIGKILL and waitpid together leave neither a looping shell nor a zombie behind. When the fork
  // failed, pid_ stays -1 and nothing is signalled.
  ~fake_test_process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Copying is deleted so that only one object ever kills and reaps the pid.
  fake_test_process(const fake_test_process&) = delete;
  fake_test_process& operator=(const fake_test_process&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A pid that belonged to a process that has ended and been reaped.
pid_t dead_pid() {
  // The child exits at once and is reaped before the pid is returned, so no process holds that pid
  // unless the system hands it out again meanwhile.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Builds the `"pid":N` text exactly as the golden documents write it, so `with` can swap the
// golden pid 4242 for another.
std::string pid_text(int64_t pid) { return "\"pid\":" + std::to_string(pid); }

// One row per golden file, giving the fields that vary by status and verdict.
TEST(ProbeView, GoldenDocumentsOfEveryStatusAndVerdict) {
  struct {
    const char* file;
    const char* status;
    const char* phase;
    const char* verdict;
    int n_reasons;
    int64_t cells;
    int64_t done;
    int64_t codes_len;
    int n_bad;
    int has_live;
    int has_temp;
    int n_siblings;
    int n_siblings_grew;
  } cases[] = {
      {"running.json", "running", "verify", "", 0, 4096, 80, 80, 3, 1, 1, 1, 0},
      {"queued.json", "running", "queued", "", 0, 0, 0, 0, 0, 1, 0, 0, 0},
      {"done_good.json", "done", "verdict", "good", 1, 4096, 4096, 4096, 0, 1, 1, 1, 0},
      {"done_bad.json", "done", "verdict", "bad", 3, 4096, 4096, 4096, 3, 1, 1, 1, 0},
      {"done_link.json", "done", "verdict", "link", 4, 4096, 4096, 4096, 3, 1, 1, 3, 1},
      {"done_inconclusive.json", "done", "verdict", "inconclusive", 0, 4096, 0, 4096, 0, 1, 1, 1, 0},
      {"stopped.json", "stopped", "verify", "", 0, 4096, 80, 80, 3, 1, 1, 1, 0},
      {"failed.json", "failed", "identify", "", 0, 0, 0, 0, 0, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // No usable pid: the running ones are judged by their (fresh) age.
    owned_view v;
    // pid 1 is not this program's test of kSerial. The view therefore reports pid 0 and judges
    // freshness by age alone; at 10 s, every running document stays running.
    ASSERT_EQ(parse(v, with(golden(c.file), pid_text(4242), pid_text(1))), 0);
    EXPECT_EQ(v->valid, 1);
    EXPECT_STREQ(v->status, c.status);
    EXPECT_STREQ(v->phase, c.phase);
    EXPECT_STREQ(v->verdict, c.verdict);
    EXPECT_EQ(v->n_reasons, c.n_reasons);
    EXPECT_EQ(v->cells, c.cells);
    EXPECT_EQ(v->done, c.done);
    EXPECT_EQ(v->codes_len, c.codes_len);
    // The codes buffer is NUL-terminated, and its strlen equals codes_len.
    ASSERT_NE(v->codes, nullptr);
    EXPECT_EQ(std::strlen(v->codes), static_cast<size_t>(c.codes_len));
    EXPECT_EQ(v->n_bad, c.n_bad);
    EXPECT_EQ(v->has_live, c.has_live);
    EXPECT_EQ(v->has_temp, c.has_temp);
    EXPECT_EQ(v->n_siblings, c.n_siblings);
    EXPECT_EQ(v->n_siblings_grew, c.n_siblings_grew);
    EXPECT_STREQ(v->serial, kSerial);
    EXPECT_EQ(v->pid, 0);
  }
}

TEST(ProbeView, RunningDocumentInFull) {
  owned_view v;
  ASSERT_EQ(parse(v, with(golden("running.json"), pid_text(4242), pid_text(1))), 0);
  EXPECT_STREQ(v->model, "ST4000VN008-2DR166");
  EXPECT_STREQ(v->dev, "/dev/sdc");
  EXPECT_STREQ(v->kind, "sat");
  EXPECT_STREQ(v->mode, "quick");
  EXPECT_STREQ(v->method, "verify");
  EXPECT_STREQ(v->error, "");
  EXPECT_EQ(v->started_ts, 1765500000);
  EXPECT_EQ(v->updated_ts, kUpdated);
  EXPECT_EQ(v->finished_ts, 0);
  EXPECT_EQ(v->eta_s, 1998);
  EXPECT_EQ(v->capacity_bytes, 4000787030016);
  EXPECT_EQ(v->logical_block_size, 512);
  EXPECT_EQ(v->cell_bytes, 976754646);
  EXPECT_EQ(std::string(v->codes, 4), "aaaa");
  EXPECT_EQ(v->codes[71], 'B');
  EXPECT_STREQ(v->selftest_status, "skipped");
  EXPECT_EQ(v->has_lba_first_error, 0);
  EXPECT_EQ(v->verify_mib, 74523);
  EXPECT_EQ(v->verify_errors, 3);
  EXPECT_EQ(v->slow_cells, 2);

  ASSERT_EQ(v->n_bad, 3);
  EXPECT_EQ(v->bad[0].lba, 1245184);
  EXPECT_EQ(v->bad[0].cell, 71);
  EXPECT_STREQ(v->bad[0].kind, "media");
  EXPECT_STREQ(v->bad[0].via, "verify");
  EXPECT_STREQ(v->bad[0].repeat, "3/3");
  EXPECT_EQ(v->bad[0].code, 'B');
  EXPECT_STREQ(v->bad[1].via, "read");
  EXPECT_STREQ(v->bad[1].repeat, "0/3");
  EXPECT_EQ(v->bad[1].code, 'L');
  EXPECT_EQ(v->bad[2].code, 'E');

  EXPECT_DOUBLE_EQ(v->speed_cur, 182.4);
  EXPECT_DOUBLE_EQ(v->speed_avg, 176.0);
  EXPECT_DOUBLE_EQ(v->speed_peak, 201.7);
  EXPECT_DOUBLE_EQ(v->speed_max_rate, 0.0);
  ASSERT_EQ(v->n_speed_hist, 3);
  EXPECT_FLOAT_EQ(v->speed_hist[2], 182.0f);
  EXPECT_STREQ(v->therm_state, "ok");
  EXPECT_STREQ(v->therm_sensor, "smart");
  EXPECT_STREQ(v->therm_limit_src, "default");
  EXPECT_EQ(v->temp_c, 41);
  EXPECT_EQ(v->max_c, 43);
  EXPECT_EQ(v->limit_c, 55);
  EXPECT_EQ(v->warm_c, 53);
  EXPECT_EQ(v->resume_c, 51);
  EXPECT_EQ(v->duty_pct, 100);
  EXPECT_EQ(v->has_drive_throttle, 0);
  // A null temperature sample is a gap.
  ASSERT_EQ(v->n_therm_hist, 3);
  EXPECT_FLOAT_EQ(v->therm_hist[0], 40.0f);
  EXPECT_FLOAT_EQ(v->therm_hist[1], -1000.0f);
  EXPECT_FLOAT_EQ(v->therm_hist[2], 41.0f);

  EXPECT_EQ(v->has_a5, 1);
  EXPECT_EQ(v->has_phy, 1);
  EXPECT_EQ(v->d_phy, 0);
  EXPECT_EQ(v->has_history_a5, 0);
  // The percent is done * 100 / cells: 80 * 100 / 4096 is about 1.95.
  EXPECT_DOUBLE_EQ(probe_view_percent(&v.v), 80.0 * 100.0 / 4096.0);
}

// Reads the verdict parts of finished documents: self-test details, counter deltas, reasons, and
// the summed PHY delta of sibling disks.
TEST(ProbeView, FinishedDocumentsCarryVerdictDeltasAndSelfTest) {
  owned_view bad;
  ASSERT_EQ(parse(bad, golden("done_bad.json")), 0);
  EXPECT_STREQ(bad->selftest_status, "failed");
  EXPECT_EQ(bad->selftest_remaining_pct, 90);
  EXPECT_EQ(bad->has_lba_first_error, 1);
  EXPECT_EQ(bad->selftest_lba_first_error, 1245190);
  EXPECT_EQ(bad->d_a5, 8);
  EXPECT_EQ(bad->d_a197, 2);
  EXPECT_EQ(bad->has_history_a5, 1);
  EXPECT_EQ(bad->d_history_a5, 16);
  EXPECT_STREQ(bad->reasons[0].key, "media_repeatable");
  EXPECT_STREQ(bad->reasons[1].key, "media_grew");
  EXPECT_EQ(bad->reasons[1].n, 8);
  EXPECT_EQ(bad->reasons[1].has_n, 1);
  EXPECT_STREQ(bad->reasons[2].key, "selftest_failed");
  EXPECT_EQ(bad->finished_ts, 1765512000);

  owned_view link;
  ASSERT_EQ(parse(link, golden("done_link.json")), 0);
  EXPECT_EQ(link->d_a199, 12);
  EXPECT_EQ(link->has_xerror_icrc, 1);
  EXPECT_EQ(link->d_xerror_icrc, 4);
  EXPECT_EQ(link->has_phy, 1);
  EXPECT_EQ(link->d_phy, 5);  // 2 + 3
  EXPECT_STREQ(link->reasons[3].key, "shared_path");

  // A test that read no cell ends inconclusive without any reason.
  owned_view none;
  ASSERT_EQ(parse(none, golden("done_inconclusive.json")), 0);
  EXPECT_EQ(none->n_reasons, 0);
  EXPECT_EQ(none->done, 0);
  EXPECT_DOUBLE_EQ(probe_view_percent(&none.v), 0.0);

  // A stopped test shows no verdict even though its file has one.
  owned_view stopped;
  ASSERT_EQ(parse(stopped, golden("stopped.json")), 0);
  EXPECT_STREQ(stopped->verdict, "");
  EXPECT_EQ(stopped->n_reasons, 0);

  owned_view failed;
  ASSERT_EQ(parse(failed, golden("failed.json")), 0);
  EXPECT_STREQ(failed->error, "cannot open /dev/sdc: No such device");
  EXPECT_STREQ(failed->dev, "");
  EXPECT_EQ(failed->has_temp, 0);
  EXPECT_EQ(failed->n_therm_hist, 0);
  EXPECT_STREQ(failed->therm_state, "none");
}

// A key of the wrong JSON type is read as if it were absent. The parse still succeeds and marks
// the view valid.
TEST(ProbeView, WrongTypesLeaveZerosAndNeverFail) {
  owned_view v;
  ASSERT_EQ(parse(v, golden("wrong_types.json")), 0);
  EXPECT_EQ(v->valid, 1);
  EXPECT_STREQ(v->status, "done");
  EXPECT_STREQ(v->serial, "");
  EXPECT_STREQ(v->model, "");
  EXPECT_STREQ(v->dev, "");
  EXPECT_STREQ(v->kind, "");
  EXPECT_STREQ(v->mode, "");
  EXPECT_STREQ(v->phase, "");
  EXPECT_STREQ(v->error, "");
  EXPECT_STREQ(v->method, "");
  EXPECT_EQ(v->pid, 0);
  EXPECT_EQ(v->started_ts, 0);
  EXPECT_EQ(v->finished_ts, 1);  // true counts as 1
  EXPECT_EQ(v->capacity_bytes, 0);
  EXPECT_EQ(v->cells, 0);
  EXPECT_EQ(v->done, 0);
  EXPECT_EQ(v->codes, nullptr);
  EXPECT_EQ(v->codes_len, 0);
  EXPECT_STREQ(v->selftest_status, "");
  EXPECT_EQ(v->n_bad, 0);
  EXPECT_EQ(v->has_live, 1);  // both keys exist, of whatever type
  EXPECT_DOUBLE_EQ(v->speed_cur, 0.0);
  EXPECT_EQ(v->n_speed_hist, 0);
  EXPECT_EQ(v->has_temp, 0);
  EXPECT_STREQ(v->verdict, "");
  EXPECT_EQ(v->n_reasons, 0);
  EXPECT_EQ(v->has_a5, 0);
  EXPECT_EQ(v->has_a197, 0);
  EXPECT_EQ(v->has_xerror_icrc, 0);
  EXPECT_EQ(v->has_phy, 0);
  EXPECT_EQ(v->has_history_a5, 0);
  EXPECT_EQ(v->n_siblings, 0);
}

TEST(ProbeView, MissingKeysAndOddListEntries) {
  owned_view v;
  ASSERT_EQ(parse(v, golden("missing_keys.json")), 0);
  EXPECT_STREQ(v->status, "done");
  EXPECT_STREQ(v->verdict, "good");
  EXPECT_EQ(v->cells, 0);
  EXPECT_EQ(v->codes, nullptr);
  // Objects fill entries in order; a number and a string in the list do not.
  ASSERT_EQ(v->n_bad, 3);
  EXPECT_EQ(v->bad[0].code, 'E');  // no code
  EXPECT_EQ(v->bad[1].code, 'E');  // empty code
  EXPECT_EQ(v->bad[2].code, 'L');
  EXPECT_EQ(v->bad[2].lba, 5);
  EXPECT_EQ(v->has_phy, 1);
  EXPECT_EQ(v->d_phy, 0);
  EXPECT_EQ(v->has_live, 1);
  EXPECT_EQ(v->has_temp, 0);
  EXPECT_EQ(v->has_drive_throttle, 0);

  owned_view speed_only;
  // Speed values are taken only when has_live is set. A document with only "speed" leaves both the
  // current speed and the history at zero.
  ASSERT_EQ(parse(speed_only, R"({"status":"running","speed":{"cur_mibs":50,"hist":[1,2]}})"), 0);
  EXPECT_EQ(speed_only->has_live, 0);
  EXPECT_DOUBLE_EQ(speed_only->speed_cur, 0.0);
  EXPECT_EQ(speed_only->n_speed_hist, 0);
}

TEST(ProbeView, HugeAndNonFiniteNumbersAreHeld) {
  owned_view v;
  ASSERT_EQ(parse(v, golden("huge_numbers.json")), 0);
  // Values out of range are clamped into int64 instead of rejected; the pid is the exception and
  // becomes 0.
  EXPECT_EQ(v->pid, 0);  // above INT32_MAX: no pid
  EXPECT_EQ(v->started_ts, INT64_MAX);
  EXPECT_EQ(v->updated_ts, INT64_MIN);
  EXPECT_EQ(v->eta_s, INT64_MIN);
  EXPECT_EQ(v->cells, 4096);
  EXPECT_EQ(v->done, 4096);
  EXPECT_STREQ(v->codes, "abc");
  EXPECT_EQ(v->has_lba_first_error, 1);
  EXPECT_EQ(v->selftest_lba_first_error, INT64_MAX);
  EXPECT_DOUBLE_EQ(v->speed_cur, 0.0);  // 1e999 is no number to show
  EXPECT_DOUBLE_EQ(v->speed_avg, 0.0);
  EXPECT_DOUBLE_EQ(v->speed_max_rate, 0.0);  // nan
  EXPECT_TRUE(std::isfinite(v->speed_peak));
  EXPECT_TRUE(std::isfinite(v->speed_idle_s));
  // Histories: what is not a finite float is a gap (0 for speeds, -1000
  // for temperatures).
  ASSERT_EQ(v->n_speed_hist, 6);
  const float speeds[] = {0.0f, 0.0f, 0.0f, 3e38f, 0.0f, 5.0f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(v->speed_hist[i], speeds[i]) << i;
  ASSERT_EQ(v->n_therm_hist, 6);
  // Only values that are not finite floats become the -1000 gap. A finite value such as -999 is
  // kept, even near the gap marker.
  const float temps[] = {-1000.0f, -1000.0f, -1000.0f, 45.0f, -999.0f, -998.0f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(v->therm_hist[i], temps[i]) << i;
  EXPECT_EQ(v->has_temp, 1);
  EXPECT_EQ(v->temp_c, INT64_MAX);
  EXPECT_EQ(v->max_c, INT64_MIN);
  // The sum of PHY counters saturates instead of wrapping.
  EXPECT_EQ(v->d_phy, INT64_MIN);
  // has_n stays set for an n clamped to INT64_MAX.
  EXPECT_EQ(v->reasons[0].n, INT64_MAX);
  EXPECT_EQ(v->reasons[0].has_n, 1);
}

// Text fields keep control and high bytes as they are and are cut to their buffer size minus one.
// Cleaning them for the screen is left to whoever shows them.
TEST(ProbeView, ControlBytesAreKeptRawAndCutToTheirFields) {
  owned_view v;
  ASSERT_EQ(parse(v, golden("control_bytes.json")), 0);
  EXPECT_STREQ(v->serial, "CTL\x1b[2J1");
  EXPECT_EQ(std::strlen(v->model), sizeof v->model - 1);
  EXPECT_EQ(std::string(v->model, 11), "\x1b]0;pwned\x07M");
  EXPECT_STREQ(v->dev, "/dev/sd\x7f\xc2\x9b\xff");
  EXPECT_STREQ(v->phase, "ver\x01ify");
  EXPECT_EQ(v->codes_len, 8);
  EXPECT_EQ(std::string(v->codes), "ab\x1b" "B\x7fx\x1f.");
  ASSERT_EQ(v->n_bad, 1);
  EXPECT_EQ(v->bad[0].code, 'E');  // an escape byte is no class letter
  EXPECT_EQ(std::strlen(v->bad[0].repeat), sizeof v->bad[0].repeat - 1);
  ASSERT_EQ(v->n_reasons, 1);
  EXPECT_EQ(std::strlen(v->reasons[0].key), sizeof v->reasons[0].key - 1);

  // A NUL byte ends the text: the document is then incomplete.
  std::string with_nul = golden("done_good.json");
  // Putting a NUL mid-document makes the parse stop there. What remains is malformed JSON, so
  // parse returns -1 and valid is 0.
  with_nul[with_nul.size() / 2] = '\0';
  owned_view nul;
  EXPECT_EQ(parse(nul, with_nul), -1);
  EXPECT_EQ(nul->valid, 0);
}

// cells is held to 0..4096 and done to 0..cells. For example, cells 4096 with done 5000 gives done
// 4096; cells -5 gives 0, which then forces done to 0. A map without cells counts as 0 cells.
TEST(ProbeView, MapCountsAreHeldToTheLargestMap) {
  struct {
    const char* map;
    int64_t cells;
    int64_t done;
  } cases[] = {
      {R"({"cells":0,"done":0})", 0, 0},
      {R"({"cells":0,"done":7})", 0, 0},
      {R"({"cells":-5,"done":3})", 0, 0},
      {R"({"cells":4096,"done":5000})", 4096, 4096},
      {R"({"cells":100,"done":-3})", 100, 0},
      {R"({"cells":99999999999,"done":99999999999})", 4096, 4096},
      {R"({"cells":9223372036854775807,"done":12})", 4096, 12},
      {R"({"done":12})", 0, 0},
  };
  for (const auto& c : cases) {
    owned_view v;
    ASSERT_EQ(parse(v, std::string(R"({"status":"done","map":)") + c.map + "}"), 0) << c.map;
    EXPECT_EQ(v->cells, c.cells) << c.map;
    EXPECT_EQ(v->done, c.done) << c.map;
  }

  // The codes never exceed the largest map either.
  owned_view v;
  // A 10000-character codes string is cut to the 4096-cell maximum, even though the map declares
  // 4096 cells.
  ASSERT_EQ(parse(v, R"({"map":{"cells":4096,"done":1,"codes":")" + std::string(10000, 'a') + "\"}}"), 0);
  EXPECT_EQ(v->codes_len, 4096);
  EXPECT_EQ(std::strlen(v->codes), 4096u);
}

// The bad list is capped at 64 entries and reasons at 16, taken in order from the front. Every
// sibling entry is counted, including the bare number 7.
TEST(ProbeView, ListsAreCutAndSiblingGrowthCounted) {
  std::string bad = "[";
  for (int i = 0; i < 300; ++i) bad += std::string(i ? "," : "") + R"({"lba":)" + std::to_string(i) + R"(,"code":"B"})";
  bad += "]";
  std::string reasons = "[";
  for (int i = 0; i < 20; ++i) reasons += std::string(i ? "," : "") + R"({"key":"clean","n":)" + std::to_string(i) + "}";
  reasons += R"(,{"key":"crc_grew","n":null}])";
  owned_view v;
  ASSERT_EQ(parse(v, R"({"status":"done","bad":)" + bad + R"(,"verdict":{"code":"good","reasons":)" + reasons +
                         R"(},"siblings":[{"crc_delta":0,"phy_delta":null},{"crc_delta":0,"phy_delta":null},)"
                         R"({"crc_delta":2},{"crc_delta":null,"phy_delta":-1},{"crc_delta":"5"},7]})"),
            0);
  EXPECT_EQ(v->n_bad, 64);
  EXPECT_EQ(v->bad[63].lba, 63);
  EXPECT_EQ(v->n_reasons, 16);
  EXPECT_EQ(v->reasons[15].n, 15);
  EXPECT_EQ(v->n_siblings, 6);
  // Only numeric, nonzero deltas count as growth. A null delta, or the string "5", changes
  // nothing.
  EXPECT_EQ(v->n_siblings_grew, 2);  // 2, and -1 (a shrink counts as a change)

  owned_view n_null;
  ASSERT_EQ(parse(n_null, R"({"status":"done","verdict":{"code":"bad","reasons":[{"key":"crc_grew","n":null},)"
                          R"({"key":"phy_errors","n":"3"},{"key":"speed_drop","n":1}]}})"),
            0);
  ASSERT_EQ(n_null->n_reasons, 3);
  // has_n is set only when n is a JSON number; null and the string "3" both leave it 0.
  EXPECT_EQ(n_null->reasons[0].has_n, 0);
  EXPECT_EQ(n_null->reasons[1].has_n, 0);
  EXPECT_EQ(n_null->reasons[2].has_n, 1);
}

// A document that is not a complete JSON object returns -1 and clears the view.
TEST(ProbeView, DocumentsThatAreNoStateGiveAClearedView) {
  const char* cases[] = {"", "[1,2]", "\"running\"", "42", "{\"status\":\"running\"", "{\"a\":1]", "{\"a\":\"x}", "   "};
  for (const char* text : cases) {
    owned_view v;
    // Fill it first: a failed read must not leave the earlier content.
    ASSERT_EQ(parse(v, golden("done_good.json")), 0);
    EXPECT_EQ(parse(v, text), -1) << text;
    EXPECT_EQ(v->valid, 0) << text;
    EXPECT_EQ(v->codes, nullptr) << text;
    EXPECT_STREQ(v->status, "") << text;
    EXPECT_EQ(v->cells, 0) << text;
  }
  owned_view empty;
  // A zeroed view has 0 cells and reports 0 %, not a division by zero.
  EXPECT_DOUBLE_EQ(probe_view_percent(&empty.v), 0.0);
}

// Without a checkable process, a running test goes stale once its age exceeds 300 s; exactly 300 s
// is still running. pid values of 0, negative, above INT32_MAX or given as a string all give pid 0
// and are judged by age.
TEST(ProbeView, RunningTestWithoutACheckableProcessGoesStaleByAge) {
  struct {
    const char* pid;
    int64_t age;
    int64_t updated;
    const char* status;
  } cases[] = {
      {"1", 301, kUpdated, "stale"},
      {"1", 300, kUpdated, "running"},
      {"0", 10000, kUpdated, "stale"},
      {"-4", 10, kUpdated, "running"},
      {"2147483648", 400, kUpdated, "stale"},
      {"\"4242\"", 400, kUpdated, "stale"},
      {"null", 0, kUpdated, "running"},
      // Never written an update time: no age to judge by.
      {"1", 1000000, 0, "running"},
  };
  for (const auto& c : cases) {
    std::string text = with(golden("running.json"), pid_text(4242), std::string("\"pid\":") + c.pid);
    // "now" is set to updated + age, so the age is exact whatever the updated time.
    text = with(text, "\"updated_ts\":" + std::to_string(kUpdated), "\"updated_ts\":" + std::to_string(c.updated));
    owned_view v;
    ASSERT_EQ(parse(v, text, c.updated + c.age), 0);
    EXPECT_STREQ(v->status, c.status) << c.pid << " " << c.age;
    EXPECT_EQ(v->pid, 0) << c.pid;
  }
}

// When a process with the test's command line holds the pid, the status follows that process and
// ignores the age.
TEST(ProbeView, RunningTestIsJudgedByItsProcessWhenItCanBeChecked) {
  rz_test::temp_dir dir;
  fake_test_process test(dir, kSerial);
  std::string doc = golden("running.json");

  // The test's own process is alive: it stays running however long it has
  // been blocked without writing.
  owned_view live;
  // At 100000 s the document would be stale by age, but the live process keeps it running.
  ASSERT_EQ(parse(live, with(doc, pid_text(4242), pid_text(test.pid())), kUpdated + 100000), 0);
  EXPECT_EQ(live->pid, test.pid());
  EXPECT_STREQ(live->status, "running");

  // The same process seen from another disk's state file is not its test.
  owned_view other;
  // The process is alive, yet its command line names kSerial, so for ZL2ABC99 it is not the test
  // and the file counts as stale at only 10 s old.
  ASSERT_EQ(parse(other, with(doc, pid_text(4242), pid_text(test.pid())), kUpdated + 10, "ZL2ABC99"), 0);
  EXPECT_STREQ(other->status, "stale");

  // A pid now used by another program (this one): the test is gone even
  // though the file is fresh.
  owned_view reused;
  // This test binary's command line is not a test's, so a reused pid makes the file stale even
  // though it is 1 s old.
  ASSERT_EQ(parse(reused, with(doc, pid_text(4242), pid_text(::getpid())), kUpdated + 1), 0);
  EXPECT_STREQ(reused->status, "stale");

  // A pid with no process at all.
  owned_view dead;
  ASSERT_EQ(parse(dead, with(doc, pid_text(4242), pid_text(dead_pid())), kUpdated + 1), 0);
  EXPECT_STREQ(dead->status, "stale");

  // Only "running" is ever judged.
  owned_view done;
  // A done document keeps its status however dead its pid or old its update time.
  ASSERT_EQ(parse(done, with(golden("done_good.json"), pid_text(4242), pid_text(dead_pid())), kUpdated + 100000), 0);
  EXPECT_STREQ(done->status, "done");
}

// Reads through the state-file path under a private var directory.
class ProbeStateRead : public ::testing::Test {
 protected:
  // g_var_dir is a global buffer, so its value is saved before state files are pointed at
  // <tmp>/probe/<serial>.json.
  void SetUp() override {
    util_strlcpy(saved_, sizeof saved_, g_var_dir);
    util_strlcpy(g_var_dir, sizeof g_var_dir, dir_.path().c_str());
    ASSERT_EQ(::mkdir((dir_ / "probe").c_str(), 0755), 0);
  }
  // Restoring g_var_dir keeps later tests from reading the deleted temporary directory.
  void TearDown() override { util_strlcpy(g_var_dir, sizeof g_var_dir, saved_); }

  std::string state_path(const std::string& serial) { return dir_.path() + "/probe/" + serial + ".json"; }

  rz_test::temp_dir dir_;
  // Sized like g_var_dir so that any saved value fits.
  char saved_[sizeof g_var_dir] = {};
};

TEST_F(ProbeStateRead, ReadsTheSerialsFileAndReadsAgainIntoTheSameView) {
  rz_test::write_file(state_path(kSerial), golden("done_bad.json"));
  rz_test::write_file(state_path("OTHER"), golden("done_good.json"));
  owned_view v;
  ASSERT_EQ(probe_state_read(kSerial, &v.v), 0);
  EXPECT_STREQ(v->verdict, "bad");
  ASSERT_EQ(probe_state_read("OTHER", &v.v), 0);
  EXPECT_STREQ(v->verdict, "good");
  // Reading a second file into the same view replaces the first file's bad list; nothing is
  // merged.
  EXPECT_EQ(v->n_bad, 0);
  EXPECT_EQ(probe_state_read("MISSING", &v.v), -1);
  EXPECT_EQ(v->valid, 0);
  EXPECT_EQ(v->codes, nullptr);
}

// Each refused kind of file gives -1 and an invalid view.
TEST_F(ProbeStateRead, RefusesWhatIsNotASmallRegularFile) {
  // A FIFO must neither hang the reader nor be read.
  ASSERT_EQ(::mkfifo(state_path("FIFO").c_str(), 0644), 0);
  // A link is not followed, even to a good state file.
  rz_test::write_file(dir_ / "elsewhere.json", golden("done_good.json"));
  ASSERT_EQ(::symlink((dir_ / "elsewhere.json").c_str(), state_path("LINK").c_str()), 0);
  ASSERT_EQ(::mkdir(state_path("DIR").c_str(), 0755), 0);
  rz_test::write_file(state_path("EMPTY"), "");
  // One byte over the limit (sparse, so the test stays cheap).
  rz_test::write_file(state_path("BIG"), "{}");
  // Extending the file with truncate keeps it sparse. The size is one byte above the largest state
  // file that is accepted.
  ASSERT_EQ(::truncate(state_path("BIG").c_str(), 4194305), 0);

  for (const char* serial : {"FIFO", "LINK", "DIR", "EMPTY", "BIG"}) {
    owned_view v;
    EXPECT_EQ(probe_state_read(serial, &v.v), -1) << serial;
    EXPECT_EQ(v->valid, 0) << serial;
  }

  // Exactly at the limit is still a state file.
  std::string doc = golden("done_good.json");
  // Padding the document with trailing spaces brings it to exactly 4194304 bytes; whitespace after
  // the object is still valid JSON.
  rz_test::write_file(state_path("LIMIT"), doc + std::string(4194304 - doc.size(), ' '));
  owned_view v;
  EXPECT_EQ(probe_state_read("LIMIT", &v.v), 0);
}

TEST_F(ProbeStateRead, SerialsThatNameNoStateFileAreRefused) {
  // x.json sits directly in the var directory, so "../x" would reach a real document if path steps
  // were allowed.
  rz_test::write_file(dir_ / "x.json", golden("done_good.json"));
  for (const char* serial : {"", "../x", ".hidden", "a/b", "a b"}) {
    owned_view v;
    EXPECT_EQ(probe_state_read(serial, &v.v), -1) << serial;
  }
  owned_view v;
  EXPECT_EQ(probe_state_read(nullptr, &v.v), -1);
}

TEST_F(ProbeStateRead, LongestSerialUnderTheLongestVarDirectory) {
  // A var directory as long as its buffer allows and a serial as long as a
  // serial may be: the test writes such a path, so the reader finds it.
  std::string var = dir_.path();
  // Nested directories are added until the path fills g_var_dir except for its NUL. Each component
  // is at most 199 characters, staying within the usual 255-byte name limit. When the room left is
  // 200 or less, the part added is "/" plus room - 1 characters, which lands exactly on the limit.
  while (var.size() < sizeof g_var_dir - 1) {
    size_t room = sizeof g_var_dir - 1 - var.size();
    var += "/" + std::string(room > 200 ? 199 : room - 1, 'v');
    ASSERT_EQ(::mkdir(var.c_str(), 0755), 0) << var.size();
  }
  ASSERT_EQ(var.size(), sizeof g_var_dir - 1);
  util_strlcpy(g_var_dir, sizeof g_var_dir, var.c_str());
  ASSERT_EQ(::mkdir((var + "/probe").c_str(), 0755), 0);
  // 79 characters is the longest serial the reader accepts; the test below shows that 80 is
  // refused.
  std::string serial(79, 'S');
  rz_test::write_file(var + "/probe/" + serial + ".json", golden("done_good.json"));
  owned_view v;
  EXPECT_EQ(probe_state_read(serial.c_str(), &v.v), 0);
  EXPECT_STREQ(v->verdict, "good");
  // One character more is no serial.
  EXPECT_EQ(probe_state_read((serial + "S").c_str(), &v.v), -1);
}

}  // namespace
