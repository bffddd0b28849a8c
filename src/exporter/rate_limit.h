// The web configuration's rate limit: a token bucket for the whole
// exporter that holds burst requests and gains one every interval, full at
// the start.  Kept as the time at which the bucket would next be full (the
// generic cell rate algorithm), in integers, on a clock the caller gives.
#ifndef STATPROBE_RATE_LIMIT_H
#define STATPROBE_RATE_LIMIT_H

struct token_bucket {
    long long interval_ns;  // 0: no limit
    long long burst;
    long long full_at_ns;  // when the bucket holds burst again
};

// A full bucket.
void token_bucket_init(struct token_bucket *bucket, long long interval_ns, int burst,
                       long long now_ns);

// Takes one token at now_ns: true when the request may pass.  When it may
// not, *wait_ns (if given) is the time until a token comes.
bool token_bucket_take(struct token_bucket *bucket, long long now_ns, long long *wait_ns);

#endif
