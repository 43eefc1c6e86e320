// The CPU reconstructor's team barrier: every round sees all writes made
// before it, whichever thread comes last and whether the others were still
// spinning or already asleep, and a waiting thread gives its core back.

#include <gtest/gtest.h>
#include <omp.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "team_barrier.h"

namespace {

using lumox::host_detail::TeamBarrier;

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

TEST(TeamBarrier, EveryRoundSeesTheWritesOfAllThreads) {
    constexpr int kTeam = 4;
    constexpr uint32_t kRounds = 300;
    std::vector<uint32_t> slots(kTeam, 0);
    std::atomic<int> stale{0};
    std::atomic<int> team_seen{0};
    TeamBarrier barrier;
#pragma omp parallel num_threads(kTeam)
    {
        const uint32_t team = static_cast<uint32_t>(omp_get_num_threads());
        const int me = omp_get_thread_num();
        if (me == 0) team_seen = static_cast<int>(team);
        for (uint32_t round = 1; round <= kRounds; ++round) {
            // Every tenth round one thread (a different one each time) comes
            // late, so that the others are asleep when it arrives.
            if (round % 10 == 0 && static_cast<int>(round / 10 % team) == me) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            slots[me] = round;  // plain write, published by the barrier
            barrier.wait(team);
            for (uint32_t t = 0; t < team; ++t) {
                if (slots[t] != round) ++stale;
            }
            barrier.wait(team);  // no one writes the next round before all have read
        }
    }
    if (team_seen.load() < 2) {
        // OMP_THREAD_LIMIT=1, or OMP_DYNAMIC on a loaded machine
        GTEST_SKIP() << "OpenMP gave a team of " << team_seen.load() << " thread: nothing to order";
    }
    EXPECT_EQ(stale.load(), 0);
}

TEST(TeamBarrier, WaitingThreadsSleepInsteadOfSpinning) {
    // Up to three threads wait 100 ms for a late first one: they may spin
    // for a short while, then must sleep, so their CPU time stays far below
    // the wait.
    constexpr int kTeam = 4;
    std::vector<double> cpu(kTeam, 0.0), wall(kTeam, 0.0);
    int team_seen = 0;
    TeamBarrier barrier;
#pragma omp parallel num_threads(kTeam)
    {
        const uint32_t team = static_cast<uint32_t>(omp_get_num_threads());
        const int me = omp_get_thread_num();
        if (me == 0) team_seen = static_cast<int>(team);
        barrier.wait(team);  // start together
        const double c0 = threadCpuSeconds();
        const auto w0 = std::chrono::steady_clock::now();
        if (me == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        barrier.wait(team);
        cpu[me] = threadCpuSeconds() - c0;
        wall[me] = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    }
    // OpenMP may give fewer threads than asked for (OMP_THREAD_LIMIT, or
    // OMP_DYNAMIC on a loaded machine): only the threads of the team waited.
    if (team_seen < 2) {
        GTEST_SKIP() << "OpenMP gave a team of " << team_seen << " thread: no thread waits";
    }
    for (int t = 1; t < team_seen; ++t) {
        EXPECT_GE(wall[t], 0.09) << "thread " << t << " left the barrier before the late thread arrived";
        EXPECT_LT(cpu[t], 0.02) << "thread " << t << " spun while it waited";
    }
}

TEST(TeamBarrier, TeamOfOneDoesNotWait) {
    TeamBarrier barrier;
    for (int i = 0; i < 3; ++i) barrier.wait(1);
    SUCCEED();
}

}  // namespace
