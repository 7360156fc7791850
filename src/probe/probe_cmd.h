// The "probe" command: one process tests one disk read-only from start to
// end (queued behind any other disk's test), keeps its state file current,
// records a `probes` row and prints one JSON result line. cmd_probe itself is
// declared with the other command handlers (core/commands.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct sbuf;
struct verdict_input;

// The queue lock's descriptor while this process holds or waits for it,
// else -1.
extern int g_probe_queue_fd;

// The test of the identified disk, with its device open: snapshot, thermal
// guard, map, READ samples, repeats, self-test, second snapshot and verdict.
// A stop request, a lost disk or a thermal stop skips the I/O phases still
// to come. Leaves g_probe's final status set ("done", "stopped" or
// "failed"); the End (row, final state file, result line) is the caller's.
void probe_run_phases();

// The verdict's view of g_probe's finished test: map counts, bad ranges by
// cause, attribute and counter growths between the snapshots, peers and the
// thermal stop. Every other field is 0.
void probe_verdict_input_fill(verdict_input* in);

// The result line of a test that got past the disk's lock (with its
// newline): ok, the final status, the verdict word or null, the row's id.
void probe_result_line(sbuf* sb, int ok, const char* status, const char* verdict, int64_t probe_id);

// The final document of g_probe's test. build (probe_state_json in the test)
// makes the whole one into *doc; when memory is short, the map's I/O buffer
// (no longer needed) is let go and build tried once more. Failing again, a
// short document that needs no allocation is written into small[size]: the
// serial, mode, pid, status, the error "out_of_memory", the times and the
// verdict code, so that the file is final all the same. 0 when *doc holds the
// whole document, 1 when small holds the short one.
int probe_end_doc(sbuf* doc, char* small, size_t size, int (*build)(sbuf* out));
