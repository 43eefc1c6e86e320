#pragma once
// Barrier of the CPU reconstructor's parallel region.

#include <atomic>
#include <cstdint>

namespace lumox {
namespace host_detail {

// Barrier for the threads of one parallel region, used in place of the
// OpenMP barrier after the data pass and between runs of events. A thread
// that arrives early spins for a short while (long enough for the team to
// meet on an idle machine) and then sleeps until the last one arrives. libgomp's own waits
// spin for milliseconds by default (300000 spins, about 12 ms on an AMD
// EPYC): on a machine whose cores are partly taken
// by other programs, the spinning threads of a team then hold the cores that
// its descheduled members need to finish, and a call on all threads can
// become slower than on one. Sleeping gives those cores back.
class TeamBarrier {
public:
    TeamBarrier() = default;
    TeamBarrier(const TeamBarrier&) = delete;
    TeamBarrier& operator=(const TeamBarrier&) = delete;
    // Returns once all `team` threads (omp_get_num_threads() of the region)
    // have called it for this round; everything written before the call by
    // any of them is visible after it.
    void wait(uint32_t team);

private:
    std::atomic<uint32_t> arrived_{0};
    std::atomic<uint32_t> round_{0};
    std::atomic<uint32_t> sleepers_{0};
};

}  // namespace host_detail
}  // namespace lumox
