// Tests of the stand-in CUDA device: launch limits and error reporting,
// barriers, block scheduling, stream order, device printf, memory limit and
// thrust on the OpenMP back end.

// thrust first: the execution-space keywords come from the forced prelude.
#include <thrust/complex.h>
#include <thrust/device_vector.h>
#include <thrust/functional.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/reduce.h>
#include <thrust/sequence.h>
#include <thrust/system/system_error.h>
#include <thrust/transform.h>

#include <cuda_runtime.h>
#include <cuda_standin_thrust.h>

#include <gtest/gtest.h>
#include <omp.h>

#include "device_array.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory_resource>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using cuda_standin_test::DeviceArray;

// Test names from the tables' descriptions.
std::string name_of(const char* what) {
    // gtest accepts letters, digits and underscores in parameter names, so any other character
    // becomes an underscore: "grid x 2^31" turns into "grid_x_2_31". Descriptions within one table
    // must still differ after this, because gtest requires unique names.
    std::string name;
    // The cast to unsigned char below is needed because std::isalnum is undefined for negative
    // character values.
    for (const char* c = what; *c != '\0'; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

// ---------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------

std::atomic<long> threads_run{0};

// Blocks may run at the same time, so the count is atomic. Relaxed order is enough, since the
// tests read the total after synchronising.
__global__ void count_threads(int /*unused*/) { threads_run.fetch_add(1, std::memory_order_relaxed); }

// Writes the global coordinates of each thread into its own slot.
__global__ void write_coordinates(uint3* out, dim3 extent) {
    // The global index is the block's index times the block size plus the thread's index. With
    // blocks of (4, 3, 2), thread (1, 2, 0) of block (2, 1, 0) has x = 2 * 4 + 1 = 9 and y = 1 * 3
    // + 2 = 5.
    const unsigned int x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned int y = blockIdx.y * blockDim.y + threadIdx.y;
    const unsigned int z = blockIdx.z * blockDim.z + threadIdx.z;
    // The x axis varies fastest. For an extent of (12, 6, 4) the thread at (9, 5, 0) writes slot 5
    // * 12 + 9 = 69. No two threads share a slot, so no ordering is needed.
    out[(static_cast<size_t>(z) * extent.y + y) * extent.x + x] = uint3{x, y, z};
}

// Tree sum of one block in static shared memory.
__global__ void block_sum(const int* in, long long* out) {
    // A launch accepts at most 1024 threads in a block, so this array has a slot for each of them.
    __shared__ long long partial[1024];
    const unsigned int n = blockDim.x * blockDim.y * blockDim.z;
    const unsigned int t = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    // Only blockIdx.x enters the offset, so the grid must be one-dimensional; otherwise several
    // blocks would sum the same values.
    const size_t base = static_cast<size_t>(blockIdx.x) * n;
    partial[t] = in[base + t];
    // Every slot must be filled before the first round reads a partner's slot.
    __syncthreads();
    // Each round folds the upper half of the slots onto the lower half. With n = 1000 the first
    // round adds slots 512 to 999 to slots 0 to 487, and the test t + half < n skips partners that
    // do not exist. Ten rounds, from 512 down to 1, leave the whole sum in slot 0 for any n up to
    // 1024.
    for (unsigned int half = 512; half > 0; half /= 2) {
        if (t < half && t + half < n) partial[t] += partial[t + half];
        // The next round reads sums written in this one. Threads with nothing to add must still
        // come here, so the barrier stands outside the condition.
        __syncthreads();
    }
    if (t == 0) out[blockIdx.x] = partial[0];
}

// Each thread reads what the following thread wrote before the barrier:
// correct only if no thread passes the barrier before all have written.
__global__ void read_neighbour(int* out, int rounds) {
    __shared__ int slot[1024];
    const unsigned int n = blockDim.x;
    const unsigned int t = threadIdx.x;
    int value = static_cast<int>(t);
    for (int r = 0; r < rounds; ++r) {
        // One round moves the values by one thread, so after r rounds thread t holds (t + r) % n.
        slot[t] = value;
        __syncthreads();
        value = slot[(t + 1) % n];
        // This second barrier keeps a fast thread from overwriting its slot in the next round
        // before the preceding thread has read it.
        __syncthreads();
    }
    out[blockIdx.x * n + t] = value;
}

// Threads of odd index return before the barrier; the others must still
// pass it and see each other's writes.
__global__ void early_exit(int* out) {
    __shared__ int slot[1024];
    const unsigned int t = threadIdx.x;
    if (t % 2 == 1) return;
    slot[t] = static_cast<int>(t) + 100;
    __syncthreads();
    // The block size must be even, so that an even t leads to another even index, whose thread did
    // store a value. With 256 threads, thread 254 wraps to slot 0 and gets 100.
    const unsigned int next = (t + 2) % blockDim.x;
    out[t] = slot[next];
}

// Same exchange through dynamic shared memory.
__global__ void dynamic_exchange(float* out) {
    // The launch must ask for at least blockDim.x floats, because the kernel cannot see how much
    // there is.
    float* slot = static_cast<float*>(cuda_standin::dynamic_shared_memory());
    const unsigned int t = threadIdx.x;
    slot[t] = static_cast<float>(t) * 0.5f;
    __syncthreads();
    // Reading the mirrored slot pairs distant threads: in a block of 1024, thread 0 gets what
    // thread 1023 wrote, 511.5.
    out[blockIdx.x * blockDim.x + t] = slot[blockDim.x - 1 - t];
}

// Each block waits until the other has started: both see the other only if
// they run at the same time (a serial run gives up after the deadline).
std::atomic<int> arrived_blocks{0};
// Blocks that saw both arrivals. The test sets this and arrived_blocks back to zero before its
// launch, since both live as long as the process.
std::atomic<int> overlap_seen{0};

// The kernel is meant for two blocks of one thread, so that counting threads is the same as
// counting blocks.
__global__ void wait_for_company(int /*unused*/) {
    arrived_blocks.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived_blocks.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    }
    // The count is read again because the loop may have ended at the deadline. It never falls
    // during a run, so the block arriving second passes at once and the first one soon after.
    if (arrived_blocks.load() >= 2) overlap_seen.fetch_add(1);
}

// Grids are rounded up to whole blocks, so threads with an index from n on must do nothing. For
// 3000 values in blocks of 512 there are 6 blocks, or 3072 threads, and the last 72 leave the data
// alone.
__global__ void scale(float* data, int n, float factor) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) data[i] *= factor;
}

// Parameters are per-thread copies of the launch arguments.
struct Params {
    int offset;
    float weight;
};
// If the threads shared one copy of p, offset would gather the indexes of other threads and weight
// would double again and again. With {10, 1.5f} each thread should write 10 + t + 3.
__global__ void modify_parameters(Params p, int* out) {
    const unsigned int t = threadIdx.x;
    p.offset += static_cast<int>(t);
    p.weight *= 2.0f;
    out[t] = p.offset + static_cast<int>(p.weight);
}

// Inside a kernel the output is held back until the host synchronises. Each thread prints one line
// with its own coordinates, so missing or doubled lines can be told apart.
__global__ void say(int tag) {
    printf("line %d from block %u thread %u\n", tag, blockIdx.x, threadIdx.x);
}

// Elements from n on stay as they were, which lets a caller round the grid up. A launch has to
// name a concrete instance such as fill<float>, since a template has no address of its own.
template <class T>
__global__ void fill(T* data, T value, int n) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) data[i] = value;
}

// ---------------------------------------------------------------------------
// Launch validation
// ---------------------------------------------------------------------------

struct LaunchCase {
    const char* what;
    dim3 grid;
    dim3 block;
    // Bytes of dynamic shared memory the launch asks for.
    size_t shared;
    cudaError_t expected;
};

// gtest finds this overload through the argument's namespace and prints the description instead of
// the bytes of the struct.
void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.what; }

class LaunchLimits : public ::testing::TestWithParam<LaunchCase> {};

// A refused launch reports its error twice over, as the return value and as the thread's last
// error, but leaves nothing in the queue. An accepted one must run each thread of the grid exactly
// once in total count.
TEST_P(LaunchLimits, RefusedLaunchRunsNothingAndIsKept) {
    const LaunchCase& c = GetParam();
    // An error left over from an earlier test would be taken for the one of this launch, so the
    // test insists on a clean start.
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    threads_run = 0;
    int unused = 0;
    // The array holds the address of each kernel argument, in parameter order, not the values
    // themselves.
    void* args[] = {&unused};
    const cudaError_t status = cudaLaunchKernel(count_threads, c.grid, c.block, args, c.shared);
    EXPECT_EQ(status, c.expected) << c.what;
    // For an accepted launch this is what makes the kernel run, so the count must not be read
    // earlier. For a refused one it succeeds because nothing was queued.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    if (c.expected == cudaSuccess) {
        // The product starts as a long so that it is not computed in 32 bits. The case with a z
        // grid of 65535 and blocks of 2 expects 131070 threads.
        const long total = static_cast<long>(c.grid.x) * c.grid.y * c.grid.z * c.block.x *
                           c.block.y * c.block.z;
        EXPECT_EQ(threads_run.load(), total) << c.what;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    } else {
        EXPECT_EQ(threads_run.load(), 0) << c.what;
        // Peeking leaves the error in place and reading clears it, so the code appears twice and
        // then gives way to cudaSuccess.
        EXPECT_EQ(cudaPeekAtLastError(), c.expected) << c.what;
        EXPECT_EQ(cudaGetLastError(), c.expected) << c.what;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
    }
}

constexpr cudaError_t kBad = cudaErrorInvalidConfiguration;
// The limits are approached from both sides. A block of 32x32x2 keeps to the limit of each axis
// but has 2048 threads, so the total decides, while 16x8x8 is exactly 1024. The y and z axes of a
// grid end at 65535, and 2^31 is too many blocks for x. The shared memory limit is 48 * 1024 =
// 49152 bytes, one more being refused.
INSTANTIATE_TEST_SUITE_P(
    Table, LaunchLimits,
    ::testing::Values(LaunchCase{"grid x 0", dim3(0, 1, 1), dim3(32), 0, kBad},
                      LaunchCase{"grid y 0", dim3(1, 0, 1), dim3(32), 0, kBad},
                      LaunchCase{"grid z 0", dim3(1, 1, 0), dim3(32), 0, kBad},
                      LaunchCase{"grid y 65536", dim3(1, 65536, 1), dim3(1), 0, kBad},
                      LaunchCase{"grid z 65536", dim3(1, 1, 65536), dim3(1), 0, kBad},
                      LaunchCase{"grid x 2^31", dim3(2147483648u, 1, 1), dim3(1), 0, kBad},
                      LaunchCase{"block 0", dim3(1), dim3(0, 1, 1), 0, kBad},
                      LaunchCase{"block 1025 threads", dim3(1), dim3(1025), 0, kBad},
                      LaunchCase{"block y 1025", dim3(1), dim3(1, 1025, 1), 0, kBad},
                      LaunchCase{"block z 65", dim3(1), dim3(1, 1, 65), 0, kBad},
                      LaunchCase{"block 32x32x2", dim3(1), dim3(32, 32, 2), 0, kBad},
                      LaunchCase{"shared 48 KiB + 1", dim3(1), dim3(32), 49153, kBad},
                      LaunchCase{"grid y 65535", dim3(1, 65535, 1), dim3(1), 0, cudaSuccess},
                      LaunchCase{"grid z 65535", dim3(1, 1, 65535), dim3(2), 0, cudaSuccess},
                      LaunchCase{"block 1024", dim3(3), dim3(1024), 0, cudaSuccess},
                      LaunchCase{"block 1x1x64", dim3(2), dim3(1, 1, 64), 0, cudaSuccess},
                      LaunchCase{"block 16x8x8", dim3(1), dim3(16, 8, 8), 0, cudaSuccess},
                      LaunchCase{"shared 48 KiB", dim3(1), dim3(32), 49152, cudaSuccess}),
    [](const ::testing::TestParamInfo<LaunchCase>& info) { return name_of(info.param.what); });

TEST(Launch, UnknownStreamIsAnInvalidHandle) {
    // The variable keeps its value after the destruction and so serves as a handle the runtime no
    // longer knows.
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    threads_run = 0;
    int unused = 0;
    void* args[] = {&unused};
    EXPECT_EQ(cudaLaunchKernel(count_threads, dim3(1), dim3(1), args, 0, s),
              cudaErrorInvalidResourceHandle);
    EXPECT_EQ(threads_run.load(), 0);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    // Destroying the handle again sets the last error anew, which is why it is read after each
    // failing call and found clear at the end.
    EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Launch, EveryThreadSeesItsCoordinates) {
    // The sizes differ between the axes wherever a mix-up should show. The extent is (12, 6, 4),
    // which makes 288 slots.
    const dim3 grid(3, 2, 2), block(4, 3, 2);
    const dim3 extent(grid.x * block.x, grid.y * block.y, grid.z * block.z);
    const size_t n = static_cast<size_t>(extent.x) * extent.y * extent.z;
    // No thread has the coordinate ~0u here, so a slot that was not written fails the comparison.
    DeviceArray<uint3> out(n, uint3{~0u, ~0u, ~0u});
    uint3* p = out.data();
    // The argument array takes pointers to non-const, hence the cast; the kernel receives the
    // extent by value and cannot change it.
    void* args[] = {&p, const_cast<dim3*>(&extent)};
    ASSERT_EQ(cudaLaunchKernel(write_coordinates, grid, block, args), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (unsigned int z = 0; z < extent.z; ++z)
        for (unsigned int y = 0; y < extent.y; ++y)
            for (unsigned int x = 0; x < extent.x; ++x) {
                const uint3 v = out[(static_cast<size_t>(z) * extent.y + y) * extent.x + x];
                ASSERT_TRUE(v.x == x && v.y == y && v.z == z) << x << " " << y << " " << z;
            }
}

TEST(Launch, ParametersAreCopiedPerThread) {
    Params p{10, 1.5f};
    DeviceArray<int> out(64, -1);
    int* o = out.data();
    void* args[] = {&p, &o};
    ASSERT_EQ(cudaLaunchKernel(modify_parameters, dim3(1), dim3(64), args), cudaSuccess);
    p.offset = -1000;  // the launch copied the arguments
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // The terms are the offset 10, the thread's index and 1.5 * 2 = 3. Had the kernel seen the
    // later -1000, the results would be negative.
    for (int t = 0; t < 64; ++t) EXPECT_EQ(out[t], 10 + t + 3) << t;
}

// Counts its threads; never touches the memory it is given.
__global__ void take_pointer(int /*unused*/, const float* /*p*/) {
    threads_run.fetch_add(1, std::memory_order_relaxed);
}

// A pointer argument must be null or point into device memory (a block's
// end included): any other address is accepted at the launch and fails the
// grid, nothing of it run, with the illegal address a device reports; a
// message names the argument. Not sticky: the next grid runs.
TEST(Launch, PointerArgumentsMustBeDeviceMemory) {
    float* block = nullptr;
    ASSERT_EQ(cudaMalloc(&block, 16 * sizeof(float)), cudaSuccess);
    thrust::device_vector<float> vector(4);
    float* released = nullptr;  // no device allocation after its release
    ASSERT_EQ(cudaMalloc(&released, 16 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaFree(released), cudaSuccess);
    std::vector<float> host(16);
    float on_stack = 0.0f;
    // This resource gets its memory from the global operator new, so its blocks must not pass for
    // device memory.
    std::pmr::memory_resource* pmr = std::pmr::new_delete_resource();
    void* pmr_block = pmr->allocate(64);
    // The address is computed as an integer because C++ leaves pointer arithmetic beyond one past
    // the end undefined. The block has 16 floats and its end is accepted, so 17 is the first whole
    // float offset that must fail.
    const auto past_end = reinterpret_cast<std::uintptr_t>(block) + 17 * sizeof(float);
    // The table ends with device memory once more, to show that the failing cases before it leave
    // no trace.
    const struct {
        const char* what;
        const float* p;
        bool accepted;
    } cases[] = {
        {"null", nullptr, true},
        {"start of a cudaMalloc block", block, true},
        {"inside the block", block + 7, true},
        {"end of the block", block + 16, true},
        {"thrust device vector", thrust::raw_pointer_cast(vector.data()), true},
        {"past the end of the block", reinterpret_cast<const float*>(past_end), false},
        {"released block", released, false},
        {"host vector", host.data(), false},
        {"host stack", &on_stack, false},
        {"std::pmr::new_delete_resource block", static_cast<const float*>(pmr_block), false},
        {"device memory again", block + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        threads_run = 0;
        int unused = 0;
        const float* p = c.p;
        // The message counts arguments from 0, so the pointer in the second place is argument 1.
        void* args[] = {&unused, &p};
        ::testing::internal::CaptureStderr();
        // The launch succeeds in both kinds of case and sets no last error; the message is the one
        // early sign of a grid that will fail.
        EXPECT_EQ(cudaLaunchKernel(take_pointer, dim3(2), dim3(3), args), cudaSuccess);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  c.accepted ? ""
                             : "cuda_standin: kernel argument 1 is a pointer outside device memory: "
                               "the grid fails with cudaErrorIllegalAddress\n");
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        const cudaError_t expected = c.accepted ? cudaSuccess : cudaErrorIllegalAddress;
        EXPECT_EQ(cudaDeviceSynchronize(), expected);
        EXPECT_EQ(cudaGetLastError(), expected);
        // Two blocks of three threads give 6. A failing grid must not have started any of them.
        EXPECT_EQ(threads_run.load(), c.accepted ? 6 : 0);
    }
    // A memory_resource must get back the same size it was asked for.
    pmr->deallocate(pmr_block, 64);
    EXPECT_EQ(cudaFree(block), cudaSuccess);
}

// ---------------------------------------------------------------------------
// Error names and texts
// ---------------------------------------------------------------------------

struct ErrorCase {
    // An int rather than a cudaError_t, so that the table can also hold 12345, a code without an
    // enumerator.
    int code;
    const char* name;
    const char* text;
};

// The table starts from numbers, so it fixes the values of the error codes along with their names
// and texts. An unknown code yields the same text from both functions.
TEST(Errors, NamesAndTextsOfTheRuntime) {
    const ErrorCase cases[] = {
        {0, "cudaSuccess", "no error"},
        {1, "cudaErrorInvalidValue", "invalid argument"},
        {2, "cudaErrorMemoryAllocation", "out of memory"},
        {3, "cudaErrorInitializationError", "initialization error"},
        {9, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
        {17, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
        {35, "cudaErrorInsufficientDriver",
         "CUDA driver version is insufficient for CUDA runtime version"},
        {100, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
        {400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
        {700, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
        {12345, "unrecognized error code", "unrecognized error code"},
    };
    for (const ErrorCase& c : cases) {
        EXPECT_STREQ(cudaGetErrorName(static_cast<cudaError_t>(c.code)), c.name) << c.code;
        EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(c.code)), c.text) << c.code;
    }
}

// ---------------------------------------------------------------------------
// Barriers and shared memory
// ---------------------------------------------------------------------------

class BlockShapes : public ::testing::TestWithParam<dim3> {};

TEST_P(BlockShapes, SharedMemorySumOfEachBlock) {
    const dim3 block = GetParam();
    const unsigned int n = block.x * block.y * block.z;
    const unsigned int blocks = 5;
    std::vector<int> values(static_cast<size_t>(n) * blocks);
    // 7919 and 1000 have no common factor, so the values run through 0 to 999 without a short
    // cycle. The shift by 300 brings in negative numbers too.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>((i * 7919) % 1000) - 300;
    std::vector<long long> expected(blocks, 0);
    // Value i belongs to block i / n, the same split block_sum makes with its base offset.
    for (size_t i = 0; i < values.size(); ++i) expected[i / n] += values[i];
    DeviceArray<int> in(values);
    DeviceArray<long long> out(blocks, -1);
    const int* pin = in.data();
    long long* pout = out.data();
    void* args[] = {&pin, &pout};
    ASSERT_EQ(cudaLaunchKernel(block_sum, dim3(blocks), block, args), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(out.host(), expected);
}

// Three shapes reach 1024 threads with one, two and three axes. 1000 and 3x5x7 = 105 are no powers
// of two, so some threads have no partner in the tree sum, and in a block of one thread no round
// adds anything.
INSTANTIATE_TEST_SUITE_P(Table, BlockShapes,
                         ::testing::Values(dim3(1024), dim3(32, 32), dim3(8, 8, 16), dim3(1000),
                                           dim3(1), dim3(3, 5, 7)),
                         [](const ::testing::TestParamInfo<dim3>& info) {
                             const dim3 b = info.param;
                             return std::to_string(b.x) + "x" + std::to_string(b.y) + "x" +
                                    std::to_string(b.z);
                         });

TEST(Barrier, OrdersWritesBeforeReads) {
    // The sizes run from the smallest block with a neighbour to the limit of 1024, with an odd one
    // between them.
    for (unsigned int n : {2u, 33u, 512u, 1024u}) {
        const unsigned int blocks = 3;
        const int rounds = 3;
        DeviceArray<int> out(static_cast<size_t>(n) * blocks, -1);
        int* p = out.data();
        int r = rounds;
        void* args[] = {&p, &r};
        ASSERT_EQ(cudaLaunchKernel(read_neighbour, dim3(blocks), dim3(n), args), cudaSuccess);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        // After three rounds thread t holds (t + 3) % n: thread 0 ends with 1 in a block of 2 and
        // with 3 in a block of 33.
        for (unsigned int b = 0; b < blocks; ++b)
            for (unsigned int t = 0; t < n; ++t)
                ASSERT_EQ(out[b * n + t], static_cast<int>((t + rounds) % n)) << n << " " << t;
    }
}

TEST(Barrier, ReturnedThreadsDoNotBlockIt) {
    // Must be even, as early_exit pairs threads two apart.
    const unsigned int n = 256;
    DeviceArray<int> out(n, -1);
    int* p = out.data();
    void* args[] = {&p};
    ASSERT_EQ(cudaLaunchKernel(early_exit, dim3(1), dim3(n), args), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Odd threads returned before writing their output, so their elements keep the initial -1.
    for (unsigned int t = 0; t < n; ++t)
        EXPECT_EQ(out[t], t % 2 == 1 ? -1 : static_cast<int>((t + 2) % n) + 100) << t;
}

TEST(Barrier, DynamicSharedMemoryIsSharedByTheBlock) {
    const unsigned int n = 1024, blocks = 4;
    DeviceArray<float> out(n * blocks, -1.0f);
    float* p = out.data();
    void* args[] = {&p};
    // The request is 1024 * 4 = 4096 bytes for each block, not for the whole grid.
    ASSERT_EQ(cudaLaunchKernel(dynamic_exchange, dim3(blocks), dim3(n), args, n * sizeof(float)),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (unsigned int b = 0; b < blocks; ++b)
        for (unsigned int t = 0; t < n; ++t)
            ASSERT_EQ(out[b * n + t], static_cast<float>(n - 1 - t) * 0.5f) << t;
}

// With no block running there are no other threads to wait for, so the call must simply return.
TEST(Barrier, OutsideKernelsDoesNothing) { __syncthreads(); }

// Block `block` writes one byte at `at` of its dynamic shared memory.
__global__ void write_shared_byte(unsigned int block, size_t at) {
    // One thread of one block writes, so a launch makes a single access and its outcome depends on
    // that offset alone.
    auto* shared = static_cast<unsigned char*>(cuda_standin::dynamic_shared_memory());
    if (blockIdx.x == block && threadIdx.x == 0) shared[at] = 1;
}

struct SharedWriteCase {
    const char* what;
    size_t bytes;  // asked for by the launch
    size_t at;
    unsigned int blocks;
    // Must be smaller than blocks, or no block matches and nothing is written.
    unsigned int writer;
    cudaError_t expected;
};

void PrintTo(const SharedWriteCase& c, std::ostream* os) { *os << c.what; }

class SharedMemoryBounds : public ::testing::TestWithParam<SharedWriteCase> {};

// A block gets exactly the dynamic shared memory its launch asked for: a
// write past it is accepted at the launch and fails the grid when it runs,
// with the illegal address a device's memory checker reports, whichever of
// the concurrently run blocks makes it. The next launch (another size, so
// the guard moves) is clean.
TEST_P(SharedMemoryBounds, WritePastTheEndFailsTheLaunch) {
    const SharedWriteCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    if (c.expected != cudaSuccess)
        GTEST_SKIP() << "AddressSanitizer reports the write itself (GuardPoisonedUnderAddressSanitizer)";
#endif
    // The parameter is const while the argument array takes pointers to non-const, hence the local
    // copies.
    unsigned int writer = c.writer;
    size_t at = c.at;
    void* args[] = {&writer, &at};
    ASSERT_EQ(cudaLaunchKernel(write_shared_byte, dim3(c.blocks), dim3(64), args, c.bytes), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // The launch was accepted without an error; the grid's failure comes out here and becomes the
    // last error as well.
    EXPECT_EQ(cudaDeviceSynchronize(), c.expected);
    EXPECT_EQ(cudaGetLastError(), c.expected);
    // args still points at this variable, so the new value goes into the next launch. Offset 7 is
    // the last of the 8 bytes asked for there, and the write must succeed whatever happened
    // before.
    at = 7;
    ASSERT_EQ(cudaLaunchKernel(write_shared_byte, dim3(c.blocks), dim3(64), args, 8), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Offset 355 is 100 + 255, the last of the 256 bytes behind a request of 100. A launch that asks
// for nothing has no valid offset, so even 0 fails. In the grids of 64 blocks the write comes from
// block 37, so the failure must be noticed in a block other than the first.
INSTANTIATE_TEST_SUITE_P(
    Table, SharedMemoryBounds,
    ::testing::Values(
        SharedWriteCase{"last byte asked for", 100, 99, 1, 0, cudaSuccess},
        SharedWriteCase{"first byte past", 100, 100, 1, 0, cudaErrorIllegalAddress},
        SharedWriteCase{"end of the guard", 100, 355, 1, 0, cudaErrorIllegalAddress},
        SharedWriteCase{"nothing asked for", 0, 0, 1, 0, cudaErrorIllegalAddress},
        SharedWriteCase{"one block of many within", 4096, 4095, 64, 37, cudaSuccess},
        SharedWriteCase{"one block of many past", 4096, 4096, 64, 37, cudaErrorIllegalAddress},
        SharedWriteCase{"last byte of 48 KiB", 49152, 49151, 2, 1, cudaSuccess},
        SharedWriteCase{"past 48 KiB", 49152, 49152, 2, 1, cudaErrorIllegalAddress}),
    [](const ::testing::TestParamInfo<SharedWriteCase>& info) { return name_of(info.param.what); });

// Under AddressSanitizer what lies behind the bytes asked for is poisoned
// while the block runs, so a write past the end, next to it or beyond the
// guard, is reported where it happens.
TEST(SharedMemoryBoundsDeath, GuardPoisonedUnderAddressSanitizer) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs AddressSanitizer";
#endif
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Launch and synchronisation go together, because a queued kernel does not write until it
    // runs. In the threadsafe style gtest starts the test binary afresh for the child process
    // instead of going on in a fork of a process with several threads.
    const auto write_at = [](size_t at) {
        unsigned int writer = 0;
        void* args[] = {&writer, &at};
        cudaLaunchKernel(write_shared_byte, dim3(1), dim3(64), args, 100);
        cudaDeviceSynchronize();
    };
    // The first offset is the byte directly behind the 100 asked for; the second lies far beyond
    // the guard.
    EXPECT_DEATH(write_at(100), "use-after-poison");
    EXPECT_DEATH(write_at(4096), "use-after-poison");
}

TEST(Blocks, RunInParallel) {
    // A single OpenMP thread cannot run two blocks at once, and the kernel would sit out its
    // deadline.
    if (omp_get_max_threads() < 2) GTEST_SKIP() << "one OpenMP thread";
    arrived_blocks = 0;
    overlap_seen = 0;
    int unused = 0;
    void* args[] = {&unused};
    ASSERT_EQ(cudaLaunchKernel(wait_for_company, dim3(2), dim3(1), args), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Each block adds itself once, so 2 means that both saw the other.
    EXPECT_EQ(overlap_seen.load(), 2);
}

// Host threads launch independently: each gets its own results, and a launch
// error stays with the thread that made it, as the runtime keeps it. Both
// queue on the legacy default stream, which the device runs in order.
TEST(Blocks, HostThreadsLaunchConcurrently) {
    const unsigned int n = 512, blocks = 16;
    DeviceArray<int> out_0(n * blocks, -1), out_1(n * blocks, -1);
    DeviceArray<int>* const out[2] = {&out_0, &out_1};
    // The initial value is an error neither thread should report, so an entry that was not filled
    // in fails its check.
    cudaError_t seen_by_thread[2] = {cudaErrorUnknown, cudaErrorUnknown};
    // Host thread k asks for k + 1 rounds, so the two output arrays should differ: element 0
    // becomes 1 in the first and 2 in the second. Results landing in the wrong array would be
    // noticed.
    auto work = [&](int k) {
        int* p = out[k]->data();
        int rounds = k + 1;
        void* args[] = {&p, &rounds};
        // All repeats write the same values, so the final contents do not depend on how the
        // launches of the two threads interleave in the queue.
        for (int repeat = 0; repeat < 20; ++repeat)
            cudaLaunchKernel(read_neighbour, dim3(blocks), dim3(n), args);
        // Only the second thread makes a launch that is refused, with an empty grid.
        if (k == 1) cudaLaunchKernel(read_neighbour, dim3(0), dim3(n), args);
        // The last error belongs to the calling host thread, so it has to be read here; the main
        // thread must find none of its own later.
        seen_by_thread[k] = cudaGetLastError();
    };
    std::thread first(work, 0), second(work, 1);
    // Both threads must have finished queueing before the main thread synchronises, or a later
    // launch could still be waiting when the results are read.
    first.join();
    second.join();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(seen_by_thread[0], cudaSuccess);
    EXPECT_EQ(seen_by_thread[1], cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    for (int k = 0; k < 2; ++k)
        for (unsigned int i = 0; i < n * blocks; ++i)
            ASSERT_EQ((*out[k])[i], static_cast<int>((i % n + k + 1) % n)) << k << " " << i;
}

// ---------------------------------------------------------------------------
// Streams and events
// ---------------------------------------------------------------------------

TEST(Streams, CopyKernelCopyRunInOrder) {
    const int n = 3000;
    std::vector<float> host(n), back(n, 0.0f);
    for (int i = 0; i < n; ++i) host[i] = static_cast<float>(i);
    cudaStream_t s[2] = {nullptr, nullptr};
    cudaEvent_t done = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s[0]), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&s[1]), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&done), cudaSuccess);
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, n * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(d, host.data(), n * sizeof(float), cudaMemcpyHostToDevice, s[0]),
              cudaSuccess);
    int count = n;
    float factor = 3.0f;
    void* args[] = {&d, &count, &factor};
    // (3000 + 511) / 512 rounds up to 6 blocks; scale ignores the threads beyond the count.
    ASSERT_EQ(cudaLaunchKernel(scale, dim3((n + 511) / 512), dim3(512), args, 0, s[0]),
              cudaSuccess);
    // The event marks the point behind the copy and the first scaling on stream 0, and the wait
    // holds back what is queued on stream 1 after it. Without the pair the second scaling could
    // work on memory that has not been filled yet.
    ASSERT_EQ(cudaEventRecord(done, s[0]), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(s[1], done, 0), cudaSuccess);
    // The first launch has already copied its arguments, so this changes the second one alone.
    // Together they multiply by 3 * 0.5 = 1.5, which is exact for these values, so the results can
    // be compared for equality.
    factor = 0.5f;
    ASSERT_EQ(cudaLaunchKernel(scale, dim3((n + 511) / 512), dim3(512), args, 0, s[1]),
              cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(back.data(), d, n * sizeof(float), cudaMemcpyDeviceToHost, s[1]),
              cudaSuccess);
    // Synchronising stream 1 is enough: its work waits for the event, and so for the part of
    // stream 0 that matters.
    ASSERT_EQ(cudaStreamSynchronize(s[1]), cudaSuccess);
    for (int i = 0; i < n; ++i) ASSERT_EQ(back[i], static_cast<float>(i) * 1.5f) << i;
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(done), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s[0]), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s[1]), cudaSuccess);
    // These are absolute counts, so earlier tests in the same process must have released their
    // streams and events as well.
    EXPECT_EQ(cuda_standin::live_streams(), 0u);
    EXPECT_EQ(cuda_standin::live_events(), 0u);
}

// Event handles are counted from their creation to their destruction.
TEST(Streams, LiveEventsAreCounted) {
    const size_t before = cuda_standin::live_events();
    cudaEvent_t e[2] = {nullptr, nullptr};
    ASSERT_EQ(cudaEventCreate(&e[0]), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&e[1]), cudaSuccess);
    EXPECT_EQ(cuda_standin::live_events(), before + 2);
    ASSERT_EQ(cudaEventRecord(e[0], nullptr), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(e[0]), cudaSuccess);  // its record still queued
    // The handle becomes invalid at once, even though its record may still be queued, and the
    // refused second destroy must not lower the count.
    EXPECT_EQ(cudaEventDestroy(e[0]), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cuda_standin::live_events(), before + 1);
    EXPECT_EQ(cudaEventDestroy(e[1]), cudaSuccess);
    EXPECT_EQ(cuda_standin::live_events(), before);
    // This runs the record whose event no longer exists; it must complete without an error.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST(Streams, CreationFailsBeyondTheTestLimit) {
    ASSERT_EQ(setenv("LUMOX_STANDIN_STREAM_LIMIT", "1", 1), 0);
    cudaStream_t a = nullptr, b = nullptr;
    EXPECT_EQ(cudaStreamCreate(&a), cudaSuccess);
    EXPECT_EQ(cudaStreamCreate(&b), cudaErrorMemoryAllocation);
    // The refused call leaves the handle as it was, so a later test for null still tells that
    // there is no stream.
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    // The checks since the limit was set do not leave the test when they fail, so this line is
    // reached and the limit does not spread to later tests.
    unsetenv("LUMOX_STANDIN_STREAM_LIMIT");
    EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
}

// ---------------------------------------------------------------------------
// Queued work: runs at synchronising calls, in stream and event order
// ---------------------------------------------------------------------------

// Sets an environment knob of the stand-in for one scope.
class Knob {
public:
    // An existing value is overwritten, and the destructor removes the variable instead of
    // restoring it, so two knobs of the same name must not be nested.
    Knob(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~Knob() { unsetenv(name_); }
    // A copy would remove the variable as soon as the first of the two objects is destroyed.
    Knob(const Knob&) = delete;
    Knob& operator=(const Knob&) = delete;

private:
    // Just the pointer is kept, so the text must outlive the object, as the string literals used
    // here do.
    const char* name_;
};

// Together with twice_into this makes the order of execution visible. If 3 is stored first the
// reader yields 6; otherwise it yields twice the older value.
__global__ void store(int* p, int value) { *p = value; }
__global__ void twice_into(const int* from, int* to) { *to = 2 * *from; }

// Device memory is host memory: what the host sees without a copy.
int peek(const int* p) { return *static_cast<const volatile int*>(p); }

struct QueueCase {
    const char* what;
    // Queues work on s that leaves `expected` in *p (a device int holding 1).
    void (*queue)(int* p, cudaStream_t s);
    int expected;
};

struct SyncCall {
    const char* what;
    // Synchronises with work queued on s (an event e was recorded behind it).
    cudaError_t (*sync)(cudaStream_t s, cudaEvent_t e);
};

TEST(Queues, WorkRunsAtTheSynchronisingCallAndNotBefore) {
    // Static, because the tables below hold plain function pointers, and a lambda converted to one
    // cannot capture local variables.
    static int host_five = 5;
    static int* device_seven = nullptr;
    ASSERT_EQ(cudaMalloc(&device_seven, sizeof(int)), cudaSuccess);
    *device_seven = 7;
    const QueueCase work[] = {
        {"kernel",
         [](int* p, cudaStream_t s) {
             // This variable and args are gone when the kernel runs; that works because the launch
             // copies the arguments.
             int value = 3;
             void* args[] = {&p, &value};
             ASSERT_EQ(cudaLaunchKernel(store, dim3(1), dim3(1), args, 0, s), cudaSuccess);
         },
         3},
        {"memset", [](int* p, cudaStream_t s) { ASSERT_EQ(cudaMemsetAsync(p, 0, sizeof(int), s), cudaSuccess); },
         0},
        {"host-to-device copy, source read at the call",
         [](int* p, cudaStream_t s) {
             ASSERT_EQ(cudaMemcpyAsync(p, &host_five, sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
             // The source changes after the copy is queued but before it runs, so a 5 at the
             // destination proves that the value was read at the call.
             host_five = 6;
         },
         5},
        {"device-to-device copy",
         [](int* p, cudaStream_t s) {
             ASSERT_EQ(cudaMemcpyAsync(p, device_seven, sizeof(int), cudaMemcpyDeviceToDevice, s), cudaSuccess);
         },
         7},
    };
    const SyncCall syncs[] = {
        {"device", [](cudaStream_t, cudaEvent_t) { return cudaDeviceSynchronize(); }},
        {"stream", [](cudaStream_t s, cudaEvent_t) { return cudaStreamSynchronize(s); }},
        {"event", [](cudaStream_t, cudaEvent_t e) { return cudaEventSynchronize(e); }},
        {"blocking copy",
         [](cudaStream_t, cudaEvent_t) {
             // The copy has nothing to do with the value under test; being a blocking call is what
             // makes the queued work run.
             int back = 0;
             return cudaMemcpy(&back, device_seven, sizeof(int), cudaMemcpyDeviceToHost);
         }},
        {"free",
         [](cudaStream_t, cudaEvent_t) {
             // Releasing an unrelated block must synchronise too, since queued work might still
             // use device memory. A failed allocation is passed on as the result, so it cannot be
             // mistaken for a success.
             void* other = nullptr;
             const cudaError_t status = cudaMalloc(&other, 16);
             return status != cudaSuccess ? status : cudaFree(other);
         }},
    };
    cudaStream_t stream = nullptr;
    cudaEvent_t done = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&done), cudaSuccess);
    // Four kinds of work, five synchronising calls and two streams make 40 rounds. The null stream
    // is the legacy default stream.
    for (cudaStream_t s : {stream, static_cast<cudaStream_t>(nullptr)}) {
        for (const QueueCase& w : work) {
            for (const SyncCall& sync : syncs) {
                SCOPED_TRACE(std::string(w.what) + ", " + sync.what + (s == nullptr ? ", default stream" : ""));
                // The host-to-device case leaves 6 here, so the source has to be set again for
                // each round.
                host_five = 5;
                int* p = nullptr;
                ASSERT_EQ(cudaMalloc(&p, sizeof(int)), cudaSuccess);
                *p = 1;
                w.queue(p, s);
                // The event is recorded behind the work on the same stream, so waiting for it
                // includes that work.
                ASSERT_EQ(cudaEventRecord(done, s), cudaSuccess);
                // The work has only been queued, so the initial 1 must still be there.
                EXPECT_EQ(peek(p), 1) << "ran before the host synchronised";
                ASSERT_EQ(sync.sync(s, done), cudaSuccess);
                EXPECT_EQ(peek(p), w.expected);
                ASSERT_EQ(cudaFree(p), cudaSuccess);
            }
        }
    }
    EXPECT_EQ(cudaEventDestroy(done), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    EXPECT_EQ(cudaFree(device_seven), cudaSuccess);
}

// Two streams, one value: y = 2x on stream 1 must see x = 3 stored on stream
// 0. With the event wait that holds in every order the knob can choose;
// without it, the reverse order runs stream 1 first.
TEST(Queues, EventWaitOrdersStreamsInEveryOrder) {
    cudaStream_t s[2] = {nullptr, nullptr};
    cudaEvent_t stored = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s[0]), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&s[1]), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&stored), cudaSuccess);
    int* xy = nullptr;
    ASSERT_EQ(cudaMalloc(&xy, 2 * sizeof(int)), cudaSuccess);
    // Queues the store on stream 0 and the doubling on stream 1, then returns y as it stands once
    // stream 1 is synchronised: 6 if the store ran first, 0 if the doubling read the initial x.
    auto run = [&](bool wait) {
        xy[0] = 0;
        // A y of -1 would mean that the doubling did not run at all, which 0 could not tell from
        // reading x too early.
        xy[1] = -1;
        int* x = xy;
        int* y = xy + 1;
        int value = 3;
        void* store_args[] = {&x, &value};
        void* twice_args[] = {&x, &y};
        EXPECT_EQ(cudaLaunchKernel(store, dim3(1), dim3(1), store_args, 0, s[0]), cudaSuccess);
        EXPECT_EQ(cudaEventRecord(stored, s[0]), cudaSuccess);
        if (wait) {
            EXPECT_EQ(cudaStreamWaitEvent(s[1], stored, 0), cudaSuccess);
        }
        EXPECT_EQ(cudaLaunchKernel(twice_into, dim3(1), dim3(1), twice_args, 0, s[1]), cudaSuccess);
        EXPECT_EQ(cudaStreamSynchronize(s[1]), cudaSuccess);
        const int y_seen = peek(y);
        // Without the wait the store on stream 0 may still be queued at this point. Finishing it
        // here keeps it from reaching into the next run, which writes x from the host; y was read
        // before, so this does not affect the result.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        return y_seen;
    };
    for (const char* order : {"fifo", "reverse", "shuffle"}) {
        Knob knob("LUMOX_STANDIN_STREAM_ORDER", order);
        // The repetitions matter for the shuffled order, where a single run might happen to be in
        // the right order by chance.
        for (int repeat = 0; repeat < 8; ++repeat) EXPECT_EQ(run(true), 6) << order;
    }
    {
        // The counter-check: without the wait the chosen order does change the result, so the 6
        // above is owed to the event and not to an ineffective knob.
        Knob knob("LUMOX_STANDIN_STREAM_ORDER", "reverse");
        EXPECT_EQ(run(false), 0) << "the reverse order ran stream 0 first without a wait";
    }
    EXPECT_EQ(run(false), 6) << "the default order is the order of queueing";
    EXPECT_EQ(cudaFree(xy), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(stored), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s[0]), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s[1]), cudaSuccess);
}

// The legacy default stream and a created stream wait for each other's
// earlier work, whatever the order among streams.
TEST(Queues, LegacyDefaultStreamIsOrderedWithStreams) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    int* v = nullptr;
    ASSERT_EQ(cudaMalloc(&v, 4 * sizeof(int)), cudaSuccess);
    for (const char* order : {"reverse", "shuffle"}) {
        Knob knob("LUMOX_STANDIN_STREAM_ORDER", order);
        for (int repeat = 0; repeat < 8; ++repeat) {
            // The host may write here directly, because the previous repeat ended with a device
            // synchronisation and nothing is queued.
            std::fill(v, v + 4, 0);
            int* p[4] = {v, v + 1, v + 2, v + 3};
            int three = 3, four = 4;
            // Two dependent pairs cross between the streams in opposite directions. The first
            // stores 3 on the default stream and doubles it on s, the second stores 4 on s and
            // doubles it on the default stream. No event is used, so the 6 and the 8 rest on the
            // default stream's ordering alone.
            void* store_0[] = {&p[0], &three};
            void* twice_01[] = {&p[0], &p[1]};
            void* store_2[] = {&p[2], &four};
            void* twice_23[] = {&p[2], &p[3]};
            ASSERT_EQ(cudaLaunchKernel(store, dim3(1), dim3(1), store_0, 0, nullptr), cudaSuccess);
            ASSERT_EQ(cudaLaunchKernel(twice_into, dim3(1), dim3(1), twice_01, 0, s), cudaSuccess);
            ASSERT_EQ(cudaLaunchKernel(store, dim3(1), dim3(1), store_2, 0, s), cudaSuccess);
            ASSERT_EQ(cudaLaunchKernel(twice_into, dim3(1), dim3(1), twice_23, 0, nullptr), cudaSuccess);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            EXPECT_EQ(peek(v + 1), 6) << order;
            EXPECT_EQ(peek(v + 3), 8) << order;
        }
    }
    EXPECT_EQ(cudaFree(v), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// As in the runtime, a destroyed stream's queued work still runs, and an
// event destroyed behind its record still orders the work waiting for it.
TEST(Queues, DestroyedHandlesKeepTheirQueuedWork) {
    cudaStream_t s[2] = {nullptr, nullptr};
    cudaEvent_t e = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s[0]), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&s[1]), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    // In reverse order stream 1 would go first if the wait were lost with the destroyed event, and
    // y would become 0 instead of 10.
    Knob knob("LUMOX_STANDIN_STREAM_ORDER", "reverse");
    int* xy = nullptr;
    ASSERT_EQ(cudaMalloc(&xy, 2 * sizeof(int)), cudaSuccess);
    xy[0] = 0;
    xy[1] = 0;
    int* x = xy;
    int* y = xy + 1;
    int value = 5;
    void* store_args[] = {&x, &value};
    void* twice_args[] = {&x, &y};
    ASSERT_EQ(cudaLaunchKernel(store, dim3(1), dim3(1), store_args, 0, s[0]), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(e, s[0]), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(s[1], e, 0), cudaSuccess);
    ASSERT_EQ(cudaLaunchKernel(twice_into, dim3(1), dim3(1), twice_args, 0, s[1]), cudaSuccess);
    // Taken while both streams are still alive, so the count must drop by two once they are
    // destroyed, even with work still queued.
    const size_t streams = cuda_standin::live_streams();
    EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s[0]), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s[1]), cudaSuccess);
    EXPECT_EQ(cuda_standin::live_streams(), streams - 2);
    // Destroying the handles must not make the queued work run either.
    EXPECT_EQ(peek(y), 0);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(peek(y), 10);
    EXPECT_EQ(cudaFree(xy), cudaSuccess);
}

// LUMOX_STANDIN_KERNEL_FAULT: the launch is accepted, the grid fails when it
// runs and the synchronisation reports it (not sticky).
TEST(Queues, KernelFaultSurfacesAtTheSynchronisation) {
    int* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, sizeof(int)), cudaSuccess);
    *p = 1;
    int value = 2;
    void* args[] = {&p, &value};
    {
        // The knob takes effect at the launch: it is gone again before the synchronisation, and
        // the grid fails all the same.
        Knob knob("LUMOX_STANDIN_KERNEL_FAULT", "1");
        EXPECT_EQ(cudaLaunchKernel(store, dim3(1), dim3(1), args), cudaSuccess);
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    // The failed grid must not have stored its 2.
    EXPECT_EQ(peek(p), 1);
    // The same launch without the knob runs normally, which shows that the error was reported once
    // and then dropped.
    EXPECT_EQ(cudaLaunchKernel(store, dim3(1), dim3(1), args), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(peek(p), 2);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

struct CopyErrorCase {
    const char* what;
    cudaError_t (*call)();
    cudaError_t expected;
};

TEST(Memory, CallErrors) {
    // Static, so that the lambdas in the table can use it without a capture and still convert to
    // plain function pointers.
    static float buffer[16];
    // In the 2-D case a row is 8 bytes wide but the source rows start 4 bytes apart, so they would
    // overlap. The 7 is not one of the copy kinds.
    const CopyErrorCase cases[] = {
        {"unknown copy kind",
         [] { return cudaMemcpy(buffer, buffer + 8, 8, static_cast<cudaMemcpyKind>(7)); },
         cudaErrorInvalidMemcpyDirection},
        {"null source", [] { return cudaMemcpy(buffer, nullptr, 8, cudaMemcpyDeviceToDevice); },
         cudaErrorInvalidValue},
        {"free of a host pointer", [] { return cudaFree(buffer); }, cudaErrorInvalidValue},
        {"2-D width beyond source pitch",
         [] { return cudaMemcpy2D(buffer, 16, buffer + 8, 4, 8, 2, cudaMemcpyDeviceToDevice); },
         cudaErrorInvalidPitchValue},
        {"null result pointer", [] { return cudaMalloc(static_cast<void**>(nullptr), 4); },
         cudaErrorInvalidValue},
    };
    for (const CopyErrorCase& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
        EXPECT_EQ(cudaGetLastError(), c.expected) << c.what;
    }
    // Releasing null succeeds and does nothing, and it must not leave an error behind.
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Memory, StridedCopyAndMemset) {
    // Real samples into the real parts of a complex array, as an FFT input.
    const size_t n = 5;
    std::vector<float> real{1, 2, 3, 4, 5};
    float2* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, n * sizeof(float2)), cudaSuccess);
    // Blocks from cudaMalloc start at a multiple of 256 bytes.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d) % 256, 0u);
    ASSERT_EQ(cudaMemset(d, 0, n * sizeof(float2)), cudaSuccess);
    // Each row of this copy is a single float: 4 bytes wide, 5 rows, with a pitch of 4 in the
    // source and 8 in the destination. Sample i lands at byte 8 * i, the real part, and the
    // imaginary parts keep the zeros of the memset.
    ASSERT_EQ(cudaMemcpy2D(d, sizeof(float2), real.data(), sizeof(float), sizeof(float), n,
                           cudaMemcpyHostToDevice),
              cudaSuccess);
    std::vector<float2> back(n);
    ASSERT_EQ(cudaMemcpy(back.data(), d, n * sizeof(float2), cudaMemcpyDeviceToHost), cudaSuccess);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(back[i].x, real[i]);
        EXPECT_EQ(back[i].y, 0.0f);
    }
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue);  // already released
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

struct DirectionCase {
    const char* what;
    cudaMemcpyKind kind;
    bool dst_on_device;
    bool src_on_device;
    // True if the kind agrees with the place of both pointers.
    bool valid;
};

void PrintTo(const DirectionCase& c, std::ostream* os) { *os << c.what; }

using CopyCall = cudaError_t (*)(void* dst, const void* src, size_t count, cudaMemcpyKind kind);

// The copy functions share one signature here, so each direction case runs through all of them
// with the same checks.
const struct {
    const char* name;
    CopyCall call;
} kCopyCalls[] = {
    {"cudaMemcpy", [](void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
         return cudaMemcpy(dst, src, count, kind);
     }},
    {"cudaMemcpyAsync", [](void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
         cudaStream_t s = nullptr;
         if (cudaStreamCreate(&s) != cudaSuccess) return cudaErrorUnknown;
         const cudaError_t status = cudaMemcpyAsync(dst, src, count, kind, s);
         // The copy must have finished before the stream goes and the caller looks at the bytes.
         // The status returned is the one of the copy call, because a refusal has to show there
         // and not at the synchronisation.
         cudaStreamSynchronize(s);
         cudaStreamDestroy(s);
         return status;
     }},
    {"cudaMemcpy2D", [](void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
         // Rows of 4 bytes with a pitch of 4 lie next to each other, so 8 bytes go as 2 rows and
         // arrive as in the other calls. The count must be a multiple of 4.
         return cudaMemcpy2D(dst, 4, src, 4, 4, count / 4, kind);
     }},
};

class CopyDirection : public ::testing::TestWithParam<DirectionCase> {};

// Every copy call compares its kind with the memory it is given: a host
// pointer where the kind names device memory, or a device pointer (also one
// inside a block) where it names host memory, is refused with an invalid
// value and copies nothing; cudaMemcpyDefault takes the direction from the
// pointers.
TEST_P(CopyDirection, KindMustMatchThePointers) {
    const DirectionCase& c = GetParam();
    char* block = nullptr;
    ASSERT_EQ(cudaMalloc(&block, 64), cudaSuccess);
    ASSERT_EQ(cudaMemset(block, 0, 64), cudaSuccess);
    for (const auto& call : kCopyCalls) {
        SCOPED_TRACE(call.name);
        std::vector<char> host_src(8, 5), host_dst(8, 0);
        // Offsets 8 and 32 give pointers inside the block instead of at its start, with 8-byte
        // ranges that do not overlap.
        char* dst = c.dst_on_device ? block + 8 : host_dst.data();
        const char* src = c.src_on_device ? block + 32 : host_src.data();
        // Source and destination are set up again before each call. Otherwise the bytes copied by
        // the previous function would hide one that copied nothing.
        ASSERT_EQ(cudaMemcpy(block + 32, host_src.data(), 8, cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(cudaMemset(block + 8, 0, 8), cudaSuccess);
        const cudaError_t expected = c.valid ? cudaSuccess : cudaErrorInvalidValue;
        EXPECT_EQ(call.call(dst, src, 8, c.kind), expected);
        EXPECT_EQ(cudaGetLastError(), expected);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        // A valid copy brings the fives over; a refused one must leave the zeros.
        EXPECT_EQ(std::vector<char>(dst, dst + 8), std::vector<char>(8, c.valid ? 5 : 0));
    }
    EXPECT_EQ(cudaFree(block), cudaSuccess);
}

// The explicit kinds appear with matching pointers and with one side wrong at a time, so each side
// is checked by itself. The default kind accepts all four placements.
INSTANTIATE_TEST_SUITE_P(
    Table, CopyDirection,
    ::testing::Values(
        DirectionCase{"host to device", cudaMemcpyHostToDevice, true, false, true},
        DirectionCase{"host to device from device", cudaMemcpyHostToDevice, true, true, false},
        DirectionCase{"host to device into host", cudaMemcpyHostToDevice, false, false, false},
        DirectionCase{"device to host", cudaMemcpyDeviceToHost, false, true, true},
        DirectionCase{"device to host from host", cudaMemcpyDeviceToHost, false, false, false},
        DirectionCase{"device to host into device", cudaMemcpyDeviceToHost, true, true, false},
        DirectionCase{"device to device", cudaMemcpyDeviceToDevice, true, true, true},
        DirectionCase{"device to device from host", cudaMemcpyDeviceToDevice, true, false, false},
        DirectionCase{"device to device into host", cudaMemcpyDeviceToDevice, false, true, false},
        DirectionCase{"host to host", cudaMemcpyHostToHost, false, false, true},
        DirectionCase{"host to host from device", cudaMemcpyHostToHost, false, true, false},
        DirectionCase{"default host to device", cudaMemcpyDefault, true, false, true},
        DirectionCase{"default device to host", cudaMemcpyDefault, false, true, true},
        DirectionCase{"default device to device", cudaMemcpyDefault, true, true, true},
        DirectionCase{"default host to host", cudaMemcpyDefault, false, false, true}),
    [](const ::testing::TestParamInfo<DirectionCase>& info) { return name_of(info.param.what); });

// A default-kind copy from host memory reads its source at the call, as an
// explicit host-to-device copy does; thrust's device vectors are device
// memory to the copies.
TEST(Memory, DefaultKindInfersTheSource) {
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, sizeof(float)), cudaSuccess);
    float value = 1.0f;
    ASSERT_EQ(cudaMemcpyAsync(d, &value, sizeof(float), cudaMemcpyDefault), cudaSuccess);
    // The copy is still queued when the value changes, so the 1 arrives only if the source was
    // read at the call.
    value = 2.0f;
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(*d, 1.0f);
    EXPECT_EQ(cudaFree(d), cudaSuccess);

    thrust::device_vector<float> v(4, 3.0f);
    float out[4] = {};
    EXPECT_EQ(cudaMemcpy(out, thrust::raw_pointer_cast(v.data()), sizeof(out), cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(out[3], 3.0f);
    // `out` lies on the host's stack, so a kind that names a device source is refused even though
    // the destination is device memory.
    EXPECT_EQ(cudaMemcpy(thrust::raw_pointer_cast(v.data()), out, sizeof(out), cudaMemcpyDeviceToDevice),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// Only cudaMalloc blocks (thrust's device vectors among them) are device
// memory: what operator new hands out, in any of its forms (std::pmr's
// new_delete_resource uses the aligned ones), is host memory to the copies
// and is not counted.
TEST(Memory, OperatorNewBlocksAreHostMemory) {
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
    const size_t before = cuda_standin::device_bytes_in_use();
    std::pmr::memory_resource* pmr = std::pmr::new_delete_resource();
    // The four blocks come from the resource with default and with explicit alignment, and from
    // the aligned and the plain global operator new.
    void* blocks[] = {pmr->allocate(64), pmr->allocate(64, 16), ::operator new(64, std::align_val_t(16)),
                      ::operator new(64)};
    EXPECT_EQ(cuda_standin::device_bytes_in_use(), before);
    for (void* block : blocks) {
        // 64 bytes hold 16 floats, so element 15 checked below is the last one copied.
        std::fill(static_cast<float*>(block), static_cast<float*>(block) + 16, 4.0f);
        EXPECT_EQ(cudaMemcpy(d, block, 64, cudaMemcpyHostToDevice), cudaSuccess);
        EXPECT_EQ(d[15], 4.0f);
        EXPECT_EQ(cudaMemcpy(block, d, 64, cudaMemcpyDeviceToDevice), cudaErrorInvalidValue);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    }
    // Each block goes back through the counterpart of the call that made it, with the same size
    // and alignment, as C++ requires.
    pmr->deallocate(blocks[0], 64);
    pmr->deallocate(blocks[1], 64, 16);
    ::operator delete(blocks[2], std::align_val_t(16));
    ::operator delete(blocks[3]);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// LUMOX_STANDIN_MEMSET_FAILS: every memset is refused at the call as after a
// fault, nothing queued; once unset, memsets work again.
TEST(Memory, FailingMemsets) {
    DeviceArray<int> block(4, 7);
    {
        Knob knob("LUMOX_STANDIN_MEMSET_FAILS", "1");
        EXPECT_EQ(cudaMemset(block.data(), 0, 4 * sizeof(int)), cudaErrorIllegalAddress);
        EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
        EXPECT_EQ(cudaMemsetAsync(block.data(), 0, 4 * sizeof(int), nullptr), cudaErrorIllegalAddress);
        EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
        // The refusals came from the calls themselves, so nothing was queued that could fail here.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(block.host(), std::vector<int>(4, 7));
    }
    {
        // The value counts, not the mere presence of the variable: set to 0, the knob lets memsets
        // through.
        Knob knob("LUMOX_STANDIN_MEMSET_FAILS", "0");
        EXPECT_EQ(cudaMemset(block.data(), 0, 4 * sizeof(int)), cudaSuccess);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(block.host(), std::vector<int>(4, 0));
    }
}

class MemoryLimit : public ::testing::Test {
protected:
    void SetUp() override {
        // The limit is set 1 MiB above what is already in use, so the tests of this fixture depend
        // on their own allocations alone.
        before_ = cuda_standin::device_bytes_in_use();
        ASSERT_EQ(setenv("LUMOX_STANDIN_MEMORY_LIMIT", std::to_string(before_ + (1 << 20)).c_str(), 1),
                  0);
    }
    void TearDown() override {
        // The limit has to go before other tests run. The count that follows checks that the test
        // has given back all the device memory it took.
        unsetenv("LUMOX_STANDIN_MEMORY_LIMIT");
        EXPECT_EQ(cuda_standin::device_bytes_in_use(), before_);
    }
    size_t before_ = 0;
};

TEST_F(MemoryLimit, CudaMallocFailsBeyondIt) {
    void* a = nullptr;
    // A recognisable value that is not null, to show that a failed allocation leaves the result
    // pointer untouched.
    void* b = reinterpret_cast<void*>(0x1);
    // 600 of the 1024 KiB are taken and 424 remain, so another 600 cannot fit but 400 can.
    ASSERT_EQ(cudaMalloc(&a, 600 << 10), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&b, 600 << 10), cudaErrorMemoryAllocation);
    EXPECT_EQ(b, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&b, 400 << 10), cudaSuccess);  // what is left still fits
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
}

TEST_F(MemoryLimit, ThrustVectorThrowsBadAlloc) {
    void* a = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 600 << 10), cudaSuccess);
    {
        // After the 614400 bytes of a, these 200000 leave 234176 of the 1048576 allowed. Neither
        // the 320000 bytes of the next vector nor the 600000 of the resize fit into that.
        thrust::device_vector<float> fits(50000);  // 200 KB
        EXPECT_EQ(cuda_standin::device_bytes_in_use(), before_ + (600u << 10) + 200000u);
        EXPECT_THROW(thrust::device_vector<float2>(40000), std::bad_alloc);  // 320 KB
        EXPECT_THROW(fits.resize(150000), std::bad_alloc);
        // A resize that cannot get its memory must leave the vector with its former size.
        EXPECT_EQ(fits.size(), 50000u);
    }
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    // Both earlier allocations have been released by now, so 800000 bytes fit under the same limit
    // that refused 320000 before.
    thrust::device_vector<thrust::complex<float>> now_fits(100000);  // 800 KB
    EXPECT_EQ(now_fits.size(), 100000u);
}

// LUMOX_STANDIN_FREE_FAILS: cudaFree fails as after a fault and the block
// stays held (lost to the context); thrust's own release ends the process,
// as thrust's device allocator does on a device.
TEST(Memory, FailingFrees) {
    const size_t before = cuda_standin::device_bytes_in_use();
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 1000), cudaSuccess);
    {
        Knob knob("LUMOX_STANDIN_FREE_FAILS", "1");
        EXPECT_EQ(cudaFree(p), cudaErrorIllegalAddress);
        EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
        EXPECT_EQ(cuda_standin::device_bytes_in_use(), before + 1000);
    }
    // The failed call kept the block registered, so it can still be released once the knob is
    // gone, and the count returns to its start.
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(cuda_standin::device_bytes_in_use(), before);
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The variable is set by the statement under test, which runs in the child process, so the
    // parent's environment does not change. The vector is destroyed at the closing brace, and that
    // release is what ends the process.
    EXPECT_DEATH(
        {
            setenv("LUMOX_STANDIN_FREE_FAILS", "1", 1);
            thrust::device_vector<float> v(10);
        },
        "released device memory while frees fail");
}

// ---------------------------------------------------------------------------
// thrust on the OpenMP back end, with raw pointers handed to kernels
// ---------------------------------------------------------------------------

struct Square {
    __host__ __device__ float operator()(float v) const { return v * v; }
};

TEST(Thrust, VectorsAlgorithmsAndKernels) {
    const int n = 4000;  // squares and their sum exact in float and double
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    thrust::device_vector<float> v(n);
    thrust::sequence(cuda_standin::thrust_policy(s), v.begin(), v.end(), 1.0f);
    thrust::device_vector<float> sq(n);
    // The largest square is 4000 * 4000 = 16000000, below 2^24 = 16777216, so each one is exact in
    // a float.
    thrust::transform(cuda_standin::thrust_policy(s), v.begin(), v.end(), sq.begin(), Square());
    // The initial value and the operation are both double, so the sum is accumulated in double. It
    // exceeds 2^24 by far, and adding in float would round.
    const double sum = thrust::reduce(cuda_standin::thrust_policy(s), sq.begin(), sq.end(), 0.0,
                                      thrust::plus<double>());
    // The sum of the first n squares is n(n + 1)(2n + 1) / 6.
    EXPECT_DOUBLE_EQ(sum, static_cast<double>(n) * (n + 1) * (2.0 * n + 1) / 6.0);

    float* raw = thrust::raw_pointer_cast(v.data());
    float value = -2.0f;
    int count = n - 1;  // the last element keeps its value
    void* args[] = {&raw, &value, &count};
    ASSERT_EQ(cudaLaunchKernel(fill<float>, dim3((n + 511) / 512), dim3(512), args, 0, s),
              cudaSuccess);
    std::vector<float> back(n);
    // The blocking copy runs the kernel queued on s before it reads, so no separate
    // synchronisation is needed here.
    ASSERT_EQ(cudaMemcpy(back.data(), raw, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(std::count(back.begin(), back.end(), -2.0f), n - 1);
    // The sequence started at 1, so the element the kernel left out still holds 4000.
    EXPECT_EQ(back[n - 1], static_cast<float>(n));
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// The policy of a stream first runs what is queued on it: thrust reads the
// kernel's values, not the older ones.
TEST(Thrust, PolicyComesAfterTheStreamsQueuedWork) {
    const int n = 1000;
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    thrust::device_vector<float> v(n, 1.0f);
    float* raw = thrust::raw_pointer_cast(v.data());
    float value = 3.0f;
    int count = n;
    void* args[] = {&raw, &value, &count};
    ASSERT_EQ(cudaLaunchKernel(fill<float>, dim3((n + 511) / 512), dim3(512), args, 0, s), cudaSuccess);
    // There is deliberately no synchronising call between the launch and this line: obtaining the
    // policy does it. The older values would add up to 1000, the kernel's to 3000.
    EXPECT_EQ(thrust::reduce(cuda_standin::thrust_policy(s), v.begin(), v.end(), 0.0f), 3.0f * n);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// An algorithm of the policy over a device_ptr to host memory is refused as
// thrust reports a faulting kernel on a device: thrust::system_error with
// cudaErrorIllegalAddress, nothing run, no error left pending. Device
// vectors and cudaMalloc blocks (to their end) are device memory.
TEST(Thrust, DevicePtrToHostMemoryIsRefused) {
    std::vector<float> host(8, 1.0f);
    // The cast wraps the address in a device_ptr and neither moves nor checks anything, so the
    // refusal has to come from the algorithm.
    const thrust::device_ptr<float> h = thrust::device_pointer_cast(host.data());
    thrust::device_vector<float> v(8, 2.0f);
    DeviceArray<float> block(8, 3.0f);
    const thrust::device_ptr<float> b = thrust::device_pointer_cast(block.data());
    EXPECT_EQ(thrust::reduce(cuda_standin::thrust_policy(nullptr), v.begin(), v.end()), 16.0f);
    // b + 8 points one past the last element, as the end of a range does, and must still count as
    // device memory.
    EXPECT_EQ(thrust::reduce(cuda_standin::thrust_policy(nullptr), b, b + 8), 24.0f);
    // The calls capture local variables, so they are kept in std::function. The messages number
    // the arguments from 1 after the policy: in the transform into host memory, the first two are
    // the input range and the output is argument 3.
    const struct {
        const char* what;
        std::function<void()> call;
        const char* message;
    } refusals[] = {
        {"reduce over host memory", [&] { thrust::reduce(cuda_standin::thrust_policy(nullptr), h, h + 8); },
         "thrust::reduce: argument 1 is a device_ptr outside device memory (cuda_standin)"},
        {"transform into host memory",
         [&] { thrust::transform(cuda_standin::thrust_policy(nullptr), v.begin(), v.end(), h, Square()); },
         "thrust::transform: argument 3 is a device_ptr outside device memory (cuda_standin)"},
        {"transform iterator over host memory",
         [&] {
             // Here the device_ptr is wrapped in another iterator, so the check must look inside
             // the adaptor to find it.
             const auto t = thrust::make_transform_iterator(h, Square());
             thrust::transform(cuda_standin::thrust_policy(nullptr), t, t + 8, b, thrust::negate<float>());
         },
         "thrust::transform: argument 1 is a device_ptr outside device memory (cuda_standin)"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        try {
            r.call();
            // Reached only if the call returned without throwing.
            ADD_FAILURE() << "not refused";
        } catch (const thrust::system_error& e) {
            EXPECT_EQ(e.code().value(), static_cast<int>(cudaErrorIllegalAddress));
            EXPECT_STREQ(e.code().category().name(), "cuda");
            EXPECT_EQ(std::string(e.what()),
                      std::string(r.message) + ": cudaErrorIllegalAddress: an illegal memory access was encountered");
        }
        // The exception alone carries the error; a last error left pending would be blamed on a
        // later runtime call.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    // Had a refused algorithm run after all, the host array would hold 4, the square of 2, or the
    // block would hold -1, the negated square of 1.
    EXPECT_EQ(host, std::vector<float>(8, 1.0f));
    EXPECT_EQ(block.host(), std::vector<float>(8, 3.0f));
}

// ---------------------------------------------------------------------------
// Device printf
// ---------------------------------------------------------------------------

struct SyncCase {
    const char* what;
    cudaError_t (*sync)();
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.what; }

class DevicePrintf : public ::testing::TestWithParam<SyncCase> {};

TEST_P(DevicePrintf, AppearsOnlyAtTheNextSynchronisation) {
    int tag = 7;
    void* args[] = {&tag};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(cudaLaunchKernel(say, dim3(4), dim3(3), args), cudaSuccess);
    // Emptying the C library's buffer makes sure that output printed too early would land in this
    // capture.
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    ::testing::internal::CaptureStdout();
    ASSERT_EQ(GetParam().sync(), cudaSuccess);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    // Splits the output at its newlines. A last line without one is taken up to the end, since
    // substr shortens a count that is too large, and an empty output gives no lines.
    for (size_t start = 0; start < out.size();) {
        const size_t end = out.find('\n', start);
        lines.push_back(out.substr(start, end - start));
        start = end == std::string::npos ? out.size() : end + 1;
    }
    // Blocks may run in parallel, so the order of the lines is not fixed. The expected lines are
    // built in sorted order already, because the block and thread numbers are single digits.
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected;
    for (int b = 0; b < 4; ++b)
        for (int t = 0; t < 3; ++t)
            expected.push_back("line 7 from block " + std::to_string(b) + " thread " +
                               std::to_string(t));
    EXPECT_EQ(lines, expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DevicePrintf,
    ::testing::Values(SyncCase{"device", [] { return cudaDeviceSynchronize(); }},
                      SyncCase{"default stream", [] { return cudaStreamSynchronize(nullptr); }},
                      SyncCase{"blocking copy", [] {
                                   // The contents of this block do not matter; it just gives the
                                   // blocking copy something to read.
                                   int* a = nullptr;
                                   int b = 0;
                                   if (cudaMalloc(&a, sizeof b) != cudaSuccess) return cudaErrorUnknown;
                                   const cudaError_t status =
                                       cudaMemcpy(&b, a, sizeof b, cudaMemcpyDeviceToHost);
                                   cudaFree(a);
                                   return status;
                               }}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return name_of(info.param.what); });

TEST(DevicePrintfHost, OutsideKernelsPrintsAtOnce) {
    ::testing::internal::CaptureStdout();
    printf("host %d\n", 5);
    // Outside a kernel the text goes straight to the host's stdout, and the flush moves it from
    // the C library's buffer into the capture.
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "host 5\n");
}

}  // namespace
