/*
 * Turns bytes and times into the surface test's speed figures: rate_limit_delay_ms sizes the pause
 * after each I/O step, a rate_window keeps MiB counts in 250 ms buckets that rate_window_rate sums
 * over the last 5 s, and ring120 holds the sampled history.
 */
#include "probe/rate_limit.h"

#include <cmath>

namespace {

constexpr double k_mib = 1048576.0;

// Bucket number of a monotonic time. Times outside what a monotonic clock
// can give (negative, NaN, beyond int64) fall into bucket 0 or the largest
// representable one, so that a slot index is always in range.
int64_t bucket_of(double now_ms) {
  if (!(now_ms > 0)) return 0;
  const double b = std::trunc(now_ms / k_rate_bucket_ms);
  // 9.0e18 stays below INT64_MAX, so the cast is always defined.
  if (b >= 9.0e18) return static_cast<int64_t>(9.0e18);
  return static_cast<int64_t>(b);
}

int slot_of(int64_t bucket) { return static_cast<int>(bucket % k_rate_buckets); }

}  // namespace

double rate_limit_delay_ms(uint64_t step_bytes, double step_ms, double max_rate) {
  if (!(max_rate > 0)) return 0;
  // For example, 8 MiB at 100 MiB/s needs 80 ms; a step that took 50 ms sleeps 30 ms.
  const double need = static_cast<double>(step_bytes) / k_mib / max_rate * 1000.0;
  return need > step_ms ? need - step_ms : 0;
}

void rate_window_reset(rate_window* w, double now_ms) {
  for (int i = 0; i < k_rate_buckets; ++i) {
    w->sum[i] = 0;
    w->bucket[i] = -1;
  }
  w->start_ms = now_ms;
}

void rate_window_add(rate_window* w, double now_ms, double mib) {
  const int64_t b = bucket_of(now_ms);
  const int s = slot_of(b);
  if (w->bucket[s] == b) {
    w->sum[s] += mib;
  } else {
    w->bucket[s] = b;
    w->sum[s] = mib;
  }
}

double rate_window_rate(const rate_window* w, double now_ms) {
  const int64_t b = bucket_of(now_ms);
  // The oldest bucket still inside the 5 s window.
  const int64_t first = b - (k_rate_buckets - 1);
  double total = 0;
  for (int i = 0; i < k_rate_buckets; ++i) {
    if (w->bucket[i] >= first && w->bucket[i] <= b) total += w->sum[i];
  }
  const double first_ms = static_cast<double>(first) * k_rate_bucket_ms;
  const double from = w->start_ms > first_ms ? w->start_ms : first_ms;
  const double span = now_ms - from;
  // A span under 250 ms counts as 250 ms, so 10 MiB after 100 ms reads 40 MiB/s, not 100.
  if (!(span >= k_rate_bucket_ms)) return total / (k_rate_bucket_ms / 1000.0);
  return total / (span / 1000.0);
}

void ring120_push(ring120* r, float value) {
  r->v[r->head] = value;
  r->head = (r->head + 1) % k_ring_size;
  if (r->count < k_ring_size) ++r->count;
}

float ring120_get(const ring120* r, int i) {
  if (i < 0 || i >= r->count) return 0;
  // head minus count, wrapped into 0..119, is the oldest slot.
  return r->v[((r->head - r->count + k_ring_size) % k_ring_size + i) % k_ring_size];
}
