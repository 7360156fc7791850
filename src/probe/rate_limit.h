// Speed arithmetic of the surface test: the delay that keeps it under the
// user's rate limit, a 5-second sliding window of throughput, and a ring of
// the last 120 history samples.
#pragma once

#include <cstdint>

// Milliseconds to sleep after one I/O step of `step_bytes` that took
// `step_ms`, so that the step runs no faster than `max_rate` MiB/s. Each step
// is judged alone: a slow step earns no credit for the next. 0 when
// max_rate is 0 or below (no limit).
double rate_limit_delay_ms(uint64_t step_bytes, double step_ms, double max_rate);

// Throughput over the last 5 s, in 20 buckets of 250 ms. A bucket's slot is
// its number modulo 20; a slot holding an older bucket is taken over.
inline constexpr int k_rate_buckets = 20;
inline constexpr double k_rate_bucket_ms = 250.0;

struct rate_window {
  double sum[k_rate_buckets];     // MiB counted in each bucket
  int64_t bucket[k_rate_buckets]; // bucket number floor(ms / 250); -1 = empty
  double start_ms;                // when counting began (monotonic ms)
};

// Empties the window; rates are taken over the time since now_ms until the
// window has run for 5 s.
void rate_window_reset(rate_window* w, double now_ms);
// Counts `mib` in the bucket of now_ms.
void rate_window_add(rate_window* w, double now_ms, double mib);
// MiB/s over the last 5 s (over at least 250 ms).
double rate_window_rate(const rate_window* w, double now_ms);

// The last 120 values pushed; the oldest is overwritten once full.
inline constexpr int k_ring_size = 120;

struct ring120 {
  float v[k_ring_size];
  int count;  // values held, 0 to 120
  int head;   // slot written next
};

void ring120_push(ring120* r, float value);
// The i-th oldest value; 0 when i is outside 0..count-1.
float ring120_get(const ring120* r, int i);
