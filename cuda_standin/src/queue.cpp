// Streams, events and the work queues of the stand-in device.
//
// Every stream (and the legacy default stream) has a queue. Kernels, copies
// and memsets queued on a stream run later, when the host synchronises:
// cudaDeviceSynchronize, cudaStreamSynchronize, cudaEventSynchronize, a
// synchronous copy and cudaFree run what they wait for, and nothing runs
// before. The order among queues honours what CUDA promises and nothing more:
//   - a stream's work runs in the order it was queued;
//   - work queued after cudaStreamWaitEvent(s, e) runs after the work queued
//     before the matching cudaEventRecord(e);
//   - the legacy default stream is ordered with every (blocking) stream: its
//     work waits for all work queued earlier on other streams, and theirs for
//     its earlier work.
// Among queues whose head may run, LUMOX_STANDIN_STREAM_ORDER picks: `fifo`
// (default: the earliest queued), `reverse` (the newest stream first) or
// `shuffle` (at random, seeded by LUMOX_STANDIN_STREAM_SEED), so that a
// missing event wait between streams changes the result.
//
// One lock guards the queues and is held while work runs; a drain started on
// a thread that already drains (or runs a kernel) does nothing.

#include "internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

struct CUevent_st {
    std::uint64_t recorded = 0;   // records made so far
    std::uint64_t completed = 0;  // latest record whose work has run
};

namespace {

struct Item {
    enum Kind { work, record, wait } kind;
    std::uint64_t seq;  // place in the order of all queued items
    cuda_standin::detail::Work run;
    std::shared_ptr<CUevent_st> event;
    std::uint64_t generation = 0;
};

}  // namespace

// A stream handle is its queue. Destroyed streams keep their queue until
// its work has run, as the runtime finishes it.
struct CUstream_st {
    std::deque<Item> items;
};

namespace cuda_standin {
namespace detail {
namespace {

std::mutex queue_mutex;
CUstream_st legacy_stream;
// Queues in creation order, the legacy default stream first; a destroyed
// stream stays here until it is empty.
std::vector<std::shared_ptr<CUstream_st>>& all_queues() {
    static auto* queues = new std::vector<std::shared_ptr<CUstream_st>>(
        1, std::shared_ptr<CUstream_st>(&legacy_stream, [](CUstream_st*) {}));
    return *queues;
}
std::unordered_map<const CUstream_st*, std::shared_ptr<CUstream_st>> live_stream_handles;
std::unordered_map<const CUevent_st*, std::shared_ptr<CUevent_st>> event_handles;
std::uint64_t next_seq = 1;
__thread bool tls_draining = false;

CUstream_st* queue_of(cudaStream_t stream) { return stream == nullptr ? &legacy_stream : stream; }

std::shared_ptr<CUevent_st> event_of(cudaEvent_t event) {
    auto it = event_handles.find(event);
    return it == event_handles.end() ? nullptr : it->second;
}

// Test hook: more live streams than LUMOX_STANDIN_STREAM_LIMIT make
// cudaStreamCreate fail with cudaErrorMemoryAllocation.
std::size_t stream_limit() noexcept {
    const char* text = std::getenv("LUMOX_STANDIN_STREAM_LIMIT");
    if (text == nullptr || *text == '\0') return SIZE_MAX;
    return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

// Test hook: with LUMOX_STANDIN_KERNEL_FAULT=<n>, the n-th grid launched
// since the variable took that value fails when it runs instead of running,
// as a faulting kernel does (the error is not sticky here).
bool faulting_launch() noexcept {
    static std::mutex fault_mutex;
    static std::string seen;
    static unsigned long long launches = 0;
    const char* text = std::getenv("LUMOX_STANDIN_KERNEL_FAULT");
    std::lock_guard<std::mutex> lock(fault_mutex);
    try {
        if (text == nullptr || *text == '\0') {
            seen.clear();
            return false;
        }
        if (seen != text) {
            seen = text;
            launches = 0;
        }
    } catch (...) {
        return false;
    }
    return ++launches == std::strtoull(text, nullptr, 10);
}

enum class Order { fifo, reverse, shuffle };

Order stream_order() noexcept {
    const char* text = std::getenv("LUMOX_STANDIN_STREAM_ORDER");
    if (text != nullptr && std::strcmp(text, "reverse") == 0) return Order::reverse;
    if (text != nullptr && std::strcmp(text, "shuffle") == 0) return Order::shuffle;
    return Order::fifo;
}

std::mt19937_64& shuffle_engine() {
    static std::mt19937_64 engine([] {
        const char* text = std::getenv("LUMOX_STANDIN_STREAM_SEED");
        return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : 20261217u;
    }());
    return engine;
}

// May the head of q run now? (q not empty)
bool head_may_run(const CUstream_st& q) {
    const Item& head = q.items.front();
    if (head.kind == Item::wait && head.event->completed < head.generation) return false;
    if (&q == &legacy_stream) {
        for (const auto& other : all_queues())
            if (other.get() != &q && !other->items.empty() && other->items.front().seq < head.seq)
                return false;
        return true;
    }
    return legacy_stream.items.empty() || legacy_stream.items.front().seq > head.seq;
}

// Runs the head of one queue that may run; false when nothing is queued.
// Records the first error of the work run in `first_error`.
bool run_one(Order order, cudaError_t& first_error) {
    std::vector<std::shared_ptr<CUstream_st>>& queues = all_queues();
    std::shared_ptr<CUstream_st> chosen;
    std::size_t ready = 0;
    for (const auto& q : queues) {
        if (q->items.empty() || !head_may_run(*q)) continue;
        ++ready;
        switch (order) {
            case Order::fifo:
                if (!chosen || q->items.front().seq < chosen->items.front().seq) chosen = q;
                break;
            case Order::reverse: chosen = q; break;  // the newest stream
            case Order::shuffle:  // reservoir choice: each ready queue equally likely
                if (std::uniform_int_distribution<std::size_t>(1, ready)(shuffle_engine()) == 1)
                    chosen = q;
                break;
        }
    }
    if (!chosen) return false;  // nothing queued: the earliest queued item may always run
    Item item = std::move(chosen->items.front());
    chosen->items.pop_front();
    switch (item.kind) {
        case Item::work: {
            const cudaError_t status = item.run();
            if (status != cudaSuccess && first_error == cudaSuccess) first_error = status;
            break;
        }
        case Item::record:
            if (item.event->completed < item.generation) item.event->completed = item.generation;
            break;
        case Item::wait: break;
    }
    if (chosen->items.empty() && chosen.get() != &legacy_stream &&
        live_stream_handles.count(chosen.get()) == 0) {
        for (auto it = queues.begin(); it != queues.end(); ++it)
            if (*it == chosen) {
                queues.erase(it);
                break;
            }
    }
    return true;
}

// Runs work until done() holds (checked under the lock).
template <class Done>
cudaError_t drain(Done done) noexcept {
    if (tls_in_kernel || tls_draining) return cudaSuccess;
    std::lock_guard<std::mutex> lock(queue_mutex);
    tls_draining = true;
    const Order order = stream_order();
    cudaError_t first_error = cudaSuccess;
    try {
        while (!done() && run_one(order, first_error)) {
        }
    } catch (...) {
        if (first_error == cudaSuccess) first_error = cudaErrorUnknown;
    }
    tls_draining = false;
    return first_error;
}

// True when no item queued before `seq` is left.
bool all_before_done(std::uint64_t seq) {
    for (const auto& q : all_queues())
        if (!q->items.empty() && q->items.front().seq < seq) return false;
    return true;
}

cudaError_t push(CUstream_st* q, Item item) noexcept {
    try {
        item.seq = next_seq++;
        q->items.push_back(std::move(item));
    } catch (...) {
        return record_error(cudaErrorMemoryAllocation);
    }
    return cudaSuccess;
}

}  // namespace

bool valid_stream(cudaStream_t stream) noexcept {
    if (stream == nullptr) return true;
    std::lock_guard<std::mutex> lock(queue_mutex);
    return live_stream_handles.count(stream) != 0;
}

cudaError_t enqueue(cudaStream_t stream, Work work) noexcept {
    std::lock_guard<std::mutex> lock(queue_mutex);
    return push(queue_of(stream), Item{Item::work, 0, std::move(work), nullptr, 0});
}

cudaError_t drain_device() noexcept {
    std::uint64_t until;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        until = next_seq;
    }
    return drain([until] { return all_before_done(until); });
}

// The legacy default stream waits for all earlier work: its synchronisation
// is the device's.
cudaError_t drain_stream(cudaStream_t stream) noexcept {
    if (stream == nullptr) return drain_device();
    return drain([stream] { return stream->items.empty(); });
}

cudaError_t queue_grid(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                       thread_body body, void* context, void (*release)(void*),
                       int illegal_argument) noexcept {
    std::shared_ptr<void> owned;
    try {
        owned = std::shared_ptr<void>(context, release);
    } catch (...) {
        return record_error(cudaErrorMemoryAllocation);  // shared_ptr released the context
    }
    if (tls_in_kernel) return record_error(cudaErrorLaunchFailure);  // no launches from kernels
    if (faulting_launch()) return enqueue(stream, [] { return cudaErrorLaunchFailure; });
    if (illegal_argument >= 0) {
        std::fprintf(stderr,
                     "cuda_standin: kernel argument %d is a pointer outside device memory: "
                     "the grid fails with cudaErrorIllegalAddress\n",
                     illegal_argument);
        return enqueue(stream, [] { return cudaErrorIllegalAddress; });
    }
    return enqueue(stream, [grid, block, shared_bytes, body, owned] {
        return run_grid(grid, block, shared_bytes, body, owned.get());
    });
}

}  // namespace detail

std::size_t live_streams() noexcept {
    std::lock_guard<std::mutex> lock(detail::queue_mutex);
    return detail::live_stream_handles.size();
}

std::size_t live_events() noexcept {
    std::lock_guard<std::mutex> lock(detail::queue_mutex);
    return detail::event_handles.size();
}

void host_access(cudaStream_t stream) noexcept {
    if (!detail::valid_stream(stream)) {
        detail::record_error(cudaErrorInvalidResourceHandle);
        return;
    }
    detail::record_error(detail::drain_stream(stream));
}

}  // namespace cuda_standin

namespace d = cuda_standin::detail;

namespace {

// A synchronising call: runs what it waits for, flushes device printf and
// reports the first asynchronous error met.
cudaError_t synchronised(cudaError_t status) noexcept {
    d::flush_device_printf();
    return d::record_error(status);
}

}  // namespace

extern "C" {

cudaError_t cudaStreamCreate(cudaStream_t* pStream) noexcept {
    if (pStream == nullptr) return d::record_error(cudaErrorInvalidValue);
    std::lock_guard<std::mutex> lock(d::queue_mutex);
    if (d::live_stream_handles.size() >= d::stream_limit())
        return d::record_error(cudaErrorMemoryAllocation);
    try {
        auto s = std::make_shared<CUstream_st>();
        d::all_queues().push_back(s);
        try {
            d::live_stream_handles.emplace(s.get(), s);
        } catch (...) {
            d::all_queues().pop_back();
            throw;
        }
        *pStream = s.get();
    } catch (...) {
        return d::record_error(cudaErrorMemoryAllocation);
    }
    return cudaSuccess;
}

// As in the runtime, work still queued on the stream completes later.
cudaError_t cudaStreamDestroy(cudaStream_t stream) noexcept {
    std::lock_guard<std::mutex> lock(d::queue_mutex);
    auto it = stream == nullptr ? d::live_stream_handles.end() : d::live_stream_handles.find(stream);
    if (it == d::live_stream_handles.end()) return d::record_error(cudaErrorInvalidResourceHandle);
    if (stream->items.empty()) {
        auto& queues = d::all_queues();
        for (auto q = queues.begin(); q != queues.end(); ++q)
            if (q->get() == stream) {
                queues.erase(q);
                break;
            }
    }
    d::live_stream_handles.erase(it);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) noexcept {
    if (!d::valid_stream(stream)) return d::record_error(cudaErrorInvalidResourceHandle);
    return synchronised(d::drain_stream(stream));
}

cudaError_t cudaDeviceSynchronize() noexcept { return synchronised(d::drain_device()); }

cudaError_t cudaEventCreate(cudaEvent_t* event) noexcept {
    if (event == nullptr) return d::record_error(cudaErrorInvalidValue);
    std::lock_guard<std::mutex> lock(d::queue_mutex);
    try {
        auto e = std::make_shared<CUevent_st>();
        d::event_handles.emplace(e.get(), e);
        *event = e.get();
    } catch (...) {
        return d::record_error(cudaErrorMemoryAllocation);
    }
    return cudaSuccess;
}

// As in the runtime, a record still queued completes later.
cudaError_t cudaEventDestroy(cudaEvent_t event) noexcept {
    std::lock_guard<std::mutex> lock(d::queue_mutex);
    if (event == nullptr || d::event_handles.erase(event) == 0)
        return d::record_error(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) noexcept {
    std::lock_guard<std::mutex> lock(d::queue_mutex);
    std::shared_ptr<CUevent_st> e = d::event_of(event);
    if (!e || (stream != nullptr && d::live_stream_handles.count(stream) == 0))
        return d::record_error(cudaErrorInvalidResourceHandle);
    return d::push(d::queue_of(stream), Item{Item::record, 0, nullptr, e, ++e->recorded});
}

// Waits for the work of the event's latest record; at once if it has none.
cudaError_t cudaEventSynchronize(cudaEvent_t event) noexcept {
    std::shared_ptr<CUevent_st> e;
    std::uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(d::queue_mutex);
        e = d::event_of(event);
        if (!e) return d::record_error(cudaErrorInvalidResourceHandle);
        generation = e->recorded;
    }
    return synchronised(d::drain([&e, generation] { return e->completed >= generation; }));
}

// Work queued on `stream` after this call waits for the work queued before
// the event's latest record (none if it was never recorded).
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) noexcept {
    if (flags != 0) return d::record_error(cudaErrorInvalidValue);
    std::lock_guard<std::mutex> lock(d::queue_mutex);
    std::shared_ptr<CUevent_st> e = d::event_of(event);
    if (!e || (stream != nullptr && d::live_stream_handles.count(stream) == 0))
        return d::record_error(cudaErrorInvalidResourceHandle);
    return d::push(d::queue_of(stream), Item{Item::wait, 0, nullptr, e, e->recorded});
}

}  // extern "C"
