// printf inside kernels: as on a device, the output of the GPU threads is
// kept in a buffer and reaches standard output when the host next
// synchronises with the device. Outside kernels printf prints at once.
//
// The definition is hidden: it serves the calls of the module that contains
// the stand-in (liblumox or a test program) and leaves the rest of the
// process alone. Sources with kernels are compiled with -fno-builtin-printf
// so that g++ does not turn printf calls into puts or putchar.

#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace cuda_standin {
namespace detail {
namespace {

std::mutex print_mutex;
// Never destroyed: it must outlive the flush at exit.
std::string& print_buffer() {
    static std::string* buffer = new std::string();
    return *buffer;
}

// Output still buffered at exit is written out, as when the runtime tears
// the device context down.
struct FlushAtExit {
    ~FlushAtExit() { flush_device_printf(); }
} flush_at_exit;

}  // namespace

void flush_device_printf() noexcept {
    std::lock_guard<std::mutex> lock(print_mutex);
    std::string& buffer = print_buffer();
    if (buffer.empty()) return;
    std::fwrite(buffer.data(), 1, buffer.size(), stdout);
    std::fflush(stdout);
    buffer.clear();
}

}  // namespace detail
}  // namespace cuda_standin

namespace d = cuda_standin::detail;

extern "C" __attribute__((visibility("hidden"))) int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (!d::tls_in_kernel) {
        const int n = std::vprintf(format, args);
        va_end(args);
        return n;
    }
    char small[256];
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return n;
    }
    try {
        std::string line;
        if (static_cast<std::size_t>(n) < sizeof small) {
            line.assign(small, static_cast<std::size_t>(n));
        } else {
            line.resize(static_cast<std::size_t>(n) + 1);
            std::vsnprintf(&line[0], line.size(), format, again);
            line.resize(static_cast<std::size_t>(n));
        }
        std::lock_guard<std::mutex> lock(d::print_mutex);
        d::print_buffer() += line;
    } catch (...) {
        // A full print buffer drops output, as on a device.
    }
    va_end(again);
    return n;
}
