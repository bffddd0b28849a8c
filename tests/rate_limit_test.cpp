// The rate limit's token bucket on a clock of the test's own.
#include <gtest/gtest.h>

#include "rate_limit.h"

namespace {

constexpr long long SECOND = 1'000'000'000;

TEST(RateLimit, ABurstPassesThenOneRequestPerInterval)
{
    const long long start = 5 * SECOND;  // any point of a monotonic clock
    token_bucket bucket;
    token_bucket_init(&bucket, SECOND, 3, start);
    struct Step {
        long long at;  // after start
        bool passes;
        long long wait;  // when refused
    } steps[] = {
        {0, true, 0},
        {0, true, 0},
        {0, true, 0},
        {0, false, SECOND},  // the bucket is empty
        {SECOND - 1, false, 1},
        {SECOND, true, 0},  // one token back
        {SECOND, false, SECOND},
        {SECOND + SECOND / 2, false, SECOND / 2},
        {100 * SECOND, true, 0},  // long idle: full again, but no fuller than burst
        {100 * SECOND, true, 0},
        {100 * SECOND, true, 0},
        {100 * SECOND, false, SECOND},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.at);
        long long wait = -1;
        EXPECT_EQ(token_bucket_take(&bucket, start + step.at, &wait), step.passes);
        if (!step.passes) {
            EXPECT_EQ(wait, step.wait);
        }
    }
}

TEST(RateLimit, RefusedRequestsTakeNothing)
{
    token_bucket bucket;
    token_bucket_init(&bucket, SECOND, 1, 0);
    EXPECT_TRUE(token_bucket_take(&bucket, 0, nullptr));
    // A flood while empty does not push the next token further away.
    for (int i = 0; i < 1000; ++i)
        EXPECT_FALSE(token_bucket_take(&bucket, SECOND / 2, nullptr));
    EXPECT_TRUE(token_bucket_take(&bucket, SECOND, nullptr));
}

TEST(RateLimit, NoIntervalNoLimitAndHugeValuesDoNotOverflow)
{
    token_bucket open;
    token_bucket_init(&open, 0, 0, 0);
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(token_bucket_take(&open, 0, nullptr));

    // A year per request, a burst of two billion: the product does not fit.
    token_bucket huge;
    token_bucket_init(&huge, 365LL * 86400 * SECOND, 2'000'000'000, 0);
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(token_bucket_take(&huge, 0, nullptr));

    token_bucket slow;
    token_bucket_init(&slow, 365LL * 86400 * SECOND, 1, 0);
    EXPECT_TRUE(token_bucket_take(&slow, 0, nullptr));
    long long wait = 0;
    EXPECT_FALSE(token_bucket_take(&slow, SECOND, &wait));
    EXPECT_EQ(wait, 365LL * 86400 * SECOND - SECOND);
}

}  // namespace
