#include "rate_limit.h"

void token_bucket_init(token_bucket *bucket, long long interval_ns, int burst, long long now_ns)
{
    bucket->interval_ns = interval_ns > 0 ? interval_ns : 0;
    bucket->burst = burst > 0 ? burst : 0;
    bucket->full_at_ns = now_ns;
}

bool token_bucket_take(token_bucket *bucket, long long now_ns, long long *wait_ns)
{
    if (bucket->interval_ns == 0)
        return true;
    // Each request moves the time the bucket is full again one interval
    // later; a request that would move it beyond burst intervals from now
    // finds the bucket empty.
    long long from = bucket->full_at_ns > now_ns ? bucket->full_at_ns : now_ns;
    long long capacity;
    if (__builtin_mul_overflow(bucket->burst, bucket->interval_ns, &capacity))
        capacity = __LONG_LONG_MAX__;
    long long after = from - now_ns;  // the time the tokens taken need to come back
    if (after > capacity - bucket->interval_ns) {
        if (wait_ns != nullptr)
            *wait_ns = after - (capacity - bucket->interval_ns);
        return false;
    }
    bucket->full_at_ns = from + bucket->interval_ns;
    return true;
}
