// GPU model of the emulated build: what the lanes of a kernel do to memory.
//
// Mechanism: the GPU-model build compiles the kernels' translation units with
// GCC's thread-sanitizer instrumentation (-fsanitize=thread, without linking
// its runtime), so that every load and store the optimised code still makes
// calls __tsan_readN / __tsan_writeN. This file provides those entry points
// itself (and is compiled without the instrumentation). The kernel sources
// stay plain text, the CPU routines and the nvcc build are untouched and pay
// nothing, and the plain emulated build links the same file without calling
// it. The call site of an access is the return address of the callback, which
// the report maps to file:line through the debug information.
//
// While a kernel runs, an access falls into one of three kinds:
//  - shared memory: the module's writable static data, where __shared__
//    variables live (kernels write no other statics; threadIdx and its kin
//    are only read there). Checked for races: a word written by one lane and
//    read or written by another within one barrier interval is reported,
//    naming the kernel, the block, the lanes and the two sites. Always on.
//  - lane-local memory (the fibers' stacks, the launching thread's stack) and
//    the rest of the module's image (code, constants): ignored.
//  - everything else is global memory. Between lumora_emu_model_begin() and
//    lumora_emu_model_end() it is recorded: the k-th execution of a site by
//    the lanes of one warp is one warp-wide request, and the request touches
//    the distinct 32-byte sectors its lanes' bytes fall into. Requests are
//    keyed by (site, warp, k), so the counts do not depend on the order in
//    which the emulation runs the lanes.
// Atomic operations are performed but not recorded (the kernels use none).
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "emu/gpu_model.h"

namespace lumora_emu {
namespace model {
int g_lane = -1;
}  // namespace model
}  // namespace lumora_emu

namespace {

using lumora_emu::model::g_lane;

constexpr int kSectorShift = 5;  // 32-byte sectors
constexpr int kWarpSize = 32;

struct Range {
    uintptr_t lo = 0, size = 0;
    bool has(uintptr_t a) const { return a - lo < size; }
};

bool g_instrumented = false;  // an instrumented translation unit was initialised
bool g_in_kernel = false;
bool g_recording = false;
Range g_shared, g_image, g_fibers;
thread_local Range t_stack;
uint32_t g_phase = 0;

// --- where things are --------------------------------------------------------

struct ImageSearch {
    uintptr_t address, lo, hi, data_lo, data_hi;
    bool found;
};

int find_image(struct dl_phdr_info* info, size_t, void* data) {
    auto* s = static_cast<ImageSearch*>(data);
    uintptr_t lo = UINTPTR_MAX, hi = 0, data_lo = UINTPTR_MAX, data_hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr, end = start + ph.p_memsz;
        lo = std::min(lo, start);
        hi = std::max(hi, end);
        if (ph.p_flags & PF_W) data_lo = std::min(data_lo, start), data_hi = std::max(data_hi, end);
    }
    if (s->address >= lo && s->address < hi) {
        s->lo = lo, s->hi = hi, s->data_lo = data_lo, s->data_hi = data_hi, s->found = true;
        return 1;
    }
    return 0;
}

// The loaded image of the module this file is part of, and its writable part.
void own_image(Range* image, Range* data) {
    ImageSearch s{reinterpret_cast<uintptr_t>(&find_image), 0, 0, 0, 0, false};
    dl_iterate_phdr(find_image, &s);
    if (!s.found) return;
    image->lo = s.lo, image->size = s.hi - s.lo;
    if (s.data_hi > s.data_lo) data->lo = s.data_lo, data->size = s.data_hi - s.data_lo;
}

Range calling_thread_stack() {
    Range r;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0)
            r.lo = reinterpret_cast<uintptr_t>(addr), r.size = size;
        pthread_attr_destroy(&attr);
    }
    return r;
}

// "file:line" of the instruction before a return address (addr2line on the
// module's debug information), for race reports.
std::string site_name(uintptr_t pc) {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(pc), &info) || !info.dli_fname) return "?";
    const uintptr_t offset = pc - 1 - reinterpret_cast<uintptr_t>(info.dli_fbase);
    char cmd[4096];
    std::snprintf(cmd, sizeof cmd, "addr2line -e '%s' 0x%lx 2>/dev/null", info.dli_fname,
                  static_cast<unsigned long>(offset));
    std::string out;
    if (FILE* f = popen(cmd, "r")) {
        char line[1024];
        if (fgets(line, sizeof line, f)) out = line;
        pclose(f);
    }
    const size_t note = out.find(" (discriminator");
    if (note != std::string::npos) out.resize(note);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (out.empty() || out[0] == '?') {
        std::ostringstream s;
        s << info.dli_fname << "+0x" << std::hex << offset;
        return s.str();
    }
    // Relative to the source tree where it has the usual shape.
    for (const char* root : {"/src/", "/tests/"}) {
        const size_t at = out.rfind(root);
        if (at != std::string::npos) return out.substr(at + 1);
    }
    return out;
}

// --- shared-memory races ------------------------------------------------------

struct WordState {
    uint32_t write_phase = 0, read_phase = 0;
    int16_t writer = -1, reader = -1, other_reader = -1;
    uintptr_t write_pc = 0, read_pc = 0;
};

std::unordered_map<uintptr_t, WordState> g_words;  // by word address
struct {
    std::string text;
    uintptr_t first_pc, second_pc;
} g_race;

void note_race(const char* what, int first_lane, uintptr_t first_pc, int second_lane,
               uintptr_t second_pc, uintptr_t offset) {
    if (!g_race.text.empty()) return;
    std::ostringstream s;
    s << "shared-memory race on the word at 0x" << std::hex << offset << std::dec << ": " << what << " lane " << first_lane << " and lane " << second_lane
      << " with no __syncthreads() between";
    g_race.text = s.str();
    g_race.first_pc = first_pc;
    g_race.second_pc = second_pc;
}

void shared_access(uintptr_t a, size_t n, bool write, uintptr_t pc, int lane) {
    for (uintptr_t off = a & ~uintptr_t(3); off < a + n; off += 4) {
        WordState& w = g_words[off];
        const bool written_here = w.write_phase == g_phase;
        if (write) {
            if (written_here && w.writer != lane) {
                note_race("written by", w.writer, w.write_pc, lane, pc, off);
            } else if (w.read_phase == g_phase && (w.reader != lane || w.other_reader >= 0)) {
                const int other = w.reader != lane ? w.reader : w.other_reader;
                note_race("read by", other, w.read_pc, lane, pc, off);
            }
            w.write_phase = g_phase;
            w.writer = int16_t(lane);
            w.write_pc = pc;
        } else {
            if (written_here && w.writer != lane)
                note_race("written by", w.writer, w.write_pc, lane, pc, off);
            if (w.read_phase != g_phase) {
                w.read_phase = g_phase;
                w.reader = int16_t(lane);
                w.other_reader = -1;
                w.read_pc = pc;
            } else if (w.reader != lane && w.other_reader < 0) {
                w.other_reader = int16_t(lane);
            }
        }
    }
}

// --- global-memory requests ---------------------------------------------------

// Distinct sectors, as bits in 4 KiB pages.
class SectorSet {
  public:
    void insert(uint64_t sector) {
        const uint64_t page = sector >> 7;
        if (!last_ || page != last_page_) {
            last_ = &pages_[page];
            last_page_ = page;
        }
        last_->bits[(sector >> 6) & 1] |= uint64_t(1) << (sector & 63);
    }
    uint64_t count() const {
        uint64_t n = 0;
        for (const auto& p : pages_)
            n += __builtin_popcountll(p.second.bits[0]) + __builtin_popcountll(p.second.bits[1]);
        return n;
    }
    void clear() {
        pages_.clear();
        last_ = nullptr;
    }

  private:
    struct Page {
        uint64_t bits[2] = {0, 0};
    };
    std::unordered_map<uint64_t, Page> pages_;
    Page* last_ = nullptr;
    uint64_t last_page_ = 0;
};

using lumora_emu::model::Launch;
using lumora_emu::model::Site;

struct Request {
    uint32_t site;
    std::vector<uint64_t> sectors;
};

std::vector<Launch> g_launches;  // of the recording session
SectorSet g_session_sectors, g_launch_sectors;
std::unordered_map<uintptr_t, uint32_t> g_site_of_pc;   // of the running launch
std::vector<std::vector<uint32_t>> g_executions;        // [lane][site] of the running block
std::unordered_map<uint64_t, uint32_t> g_request_of_key;
std::vector<Request> g_requests;                         // of the running block
uintptr_t g_module_base = 0;

void record(uintptr_t a, size_t n, bool write, uintptr_t pc, int lane) {
    Launch& launch = g_launches.back();
    auto found = g_site_of_pc.find(pc);
    uint32_t site;
    if (found == g_site_of_pc.end()) {
        site = uint32_t(launch.sites.size());
        g_site_of_pc.emplace(pc, site);
        launch.sites.push_back(Site{pc, write});
    } else {
        site = found->second;
    }
    Site& s = launch.sites[site];
    ++s.accesses;
    s.bytes += n;
    std::vector<uint32_t>& executions = g_executions[lane];
    if (executions.size() <= site) executions.resize(site + 1, 0);
    const uint64_t k = executions[site]++;
    const uint64_t warp = uint64_t(lane / kWarpSize);
    const uint64_t key = (uint64_t(site) << 40) | (warp << 32) | k;
    auto r = g_request_of_key.find(key);
    uint32_t request;
    if (r == g_request_of_key.end()) {
        request = uint32_t(g_requests.size());
        g_request_of_key.emplace(key, request);
        g_requests.push_back(Request{site, {}});
    } else {
        request = r->second;
    }
    std::vector<uint64_t>& sectors = g_requests[request].sectors;
    for (uint64_t sec = a >> kSectorShift; sec <= (a + n - 1) >> kSectorShift; ++sec)
        if (std::find(sectors.begin(), sectors.end(), sec) == sectors.end())
            sectors.push_back(sec);
}

// Library code that the model itself runs may be an instrumented copy (inline
// functions are merged across translation units), so the lane is masked while
// an access is handled.
inline void on_access(const volatile void* p, size_t n, bool write, uintptr_t pc) {
    if (!g_in_kernel || g_lane < 0) return;
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (!g_shared.has(a) &&
        (!g_recording || g_image.has(a) || g_fibers.has(a) || t_stack.has(a)))
        return;
    const int lane = g_lane;
    g_lane = -1;
    if (g_shared.has(a))
        shared_access(a, n, write, pc, lane);
    else
        record(a, n, write, pc, lane);
    g_lane = lane;
}

std::string json_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

namespace lumora_emu {
namespace model {

void launch_begin(const char* name, const void* entry, dim3 grid, dim3 block,
                  const char* stacks_lo, const char* stacks_hi) {
    if (!g_instrumented) return;
    if (!g_image.size) {
        own_image(&g_image, &g_shared);
        Dl_info info;
        if (dladdr(reinterpret_cast<void*>(&own_image), &info))
            g_module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
    if (!t_stack.size) t_stack = calling_thread_stack();
    g_fibers.lo = reinterpret_cast<uintptr_t>(stacks_lo);
    g_fibers.size = uintptr_t(stacks_hi - stacks_lo);
    g_in_kernel = true;
    g_lane = -1;
    if (!g_recording) return;
    Launch l;
    l.name = name ? name : "?";
    l.entry = reinterpret_cast<uintptr_t>(entry) - g_module_base;
    l.grid = grid;
    l.block = block;
    g_launches.push_back(std::move(l));
    g_site_of_pc.clear();
    g_launch_sectors.clear();
    g_executions.assign(size_t(block.x) * block.y * block.z, {});
}

void launch_end() {
    if (!g_in_kernel) return;
    g_in_kernel = false;
    g_lane = -1;
    if (g_recording && !g_launches.empty())
        g_launches.back().unique_sectors = g_launch_sectors.count();
}

void block_begin() {
    if (!g_in_kernel) return;
    ++g_phase;
    g_race.text.clear();
    if (!g_recording) return;
    for (auto& e : g_executions) e.clear();
    g_request_of_key.clear();
    g_requests.clear();
}

void barrier_released() { ++g_phase; }

std::string block_end() {
    if (!g_in_kernel) return {};
    g_lane = -1;
    if (g_recording) {
        Launch& launch = g_launches.back();
        for (const Request& r : g_requests) {
            Site& s = launch.sites[r.site];
            ++s.requests;
            s.sectors += r.sectors.size();
            for (uint64_t sec : r.sectors) {
                g_launch_sectors.insert(sec);
                g_session_sectors.insert(sec);
            }
        }
        g_requests.clear();
        g_request_of_key.clear();
    }
    if (g_race.text.empty()) return {};
    std::string text = g_race.text + " (sites " + site_name(g_race.first_pc) + " and " +
                       site_name(g_race.second_pc) + ")";
    g_race.text.clear();
    return text;
}

}  // namespace model
}  // namespace lumora_emu

namespace lumora_emu {
namespace model {

bool instrumented() { return g_instrumented; }

void begin_recording() {
    g_launches.clear();
    g_session_sectors.clear();
    g_recording = g_instrumented;
}

Session end_recording() {
    g_recording = false;
    Session s;
    s.launches.swap(g_launches);
    for (Launch& l : s.launches)
        std::sort(l.sites.begin(), l.sites.end(),
                  [](const Site& a, const Site& b) { return a.pc < b.pc; });
    s.unique_sectors = g_session_sectors.count();
    g_session_sectors.clear();
    return s;
}

void note_transfer(const char* name, const void* dst, const void* src, size_t count) {
    if (!g_recording || count == 0) return;
    Launch l;
    l.name = name;
    l.entry = 0;
    const uint64_t requests = (count + 127) / 128;
    g_launch_sectors.clear();
    auto span = [&](const void* p, bool write) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        Site site{write ? uintptr_t(1) : uintptr_t(0), write};
        site.requests = requests;
        site.accesses = requests;
        site.bytes = count;
        for (uint64_t sec = a >> kSectorShift; sec <= (a + count - 1) >> kSectorShift; ++sec) {
            ++site.sectors;
            g_launch_sectors.insert(sec);
            g_session_sectors.insert(sec);
        }
        l.sites.push_back(site);
    };
    if (src) span(src, false);
    span(dst, true);
    l.unique_sectors = g_launch_sectors.count();
    g_launches.push_back(std::move(l));
}

}  // namespace model
}  // namespace lumora_emu

// --- the recording session, for the report (through ctypes) ------------------

extern "C" {

// 1 when this module's kernels were compiled with the access instrumentation.
__attribute__((visibility("default"))) int lumora_emu_model_instrumented() {
    return g_instrumented ? 1 : 0;
}

// Starts recording the global-memory accesses of every following launch.
__attribute__((visibility("default"))) void lumora_emu_model_begin() {
    lumora_emu::model::begin_recording();
}

// Stops recording and returns the session as JSON: the module, the sectors
// touched at least once by the whole session, and per launch its kernel name,
// entry offset, geometry, distinct sectors and per site (return-address
// offset, store?, requests, sectors, lane accesses, bytes). The text stays
// valid until the next call.
__attribute__((visibility("default"))) const char* lumora_emu_model_end() {
    static std::string text;
    const lumora_emu::model::Session session = lumora_emu::model::end_recording();
    Dl_info info;
    const char* module = "";
    if (dladdr(reinterpret_cast<void*>(&lumora_emu_model_end), &info) && info.dli_fname)
        module = info.dli_fname;
    std::ostringstream s;
    s << "{\"module\": \"" << json_escape(module) << "\", \"unique_sectors\": "
      << session.unique_sectors << ", \"launches\": [";
    for (size_t i = 0; i < session.launches.size(); ++i) {
        const Launch& l = session.launches[i];
        s << (i ? ", " : "") << "{\"kernel\": \"" << json_escape(l.name)
          << "\", \"entry\": " << l.entry << ", \"grid\": [" << l.grid.x << ", " << l.grid.y
          << ", " << l.grid.z << "], \"block\": [" << l.block.x << ", " << l.block.y << ", "
          << l.block.z << "], \"unique_sectors\": " << l.unique_sectors << ", \"sites\": [";
        for (size_t j = 0; j < l.sites.size(); ++j) {
            const Site& t = l.sites[j];
            const uintptr_t pc = l.entry == 0 ? t.pc : t.pc - g_module_base;
            s << (j ? ", " : "") << "[" << pc << ", " << int(t.write) << ", "
              << t.requests << ", " << t.sectors << ", " << t.accesses << ", " << t.bytes << "]";
        }
        s << "]}";
    }
    s << "]}";
    text = s.str();
    return text.c_str();
}

// --- entry points of the instrumentation -------------------------------------
// (Absent from AddressSanitizer builds, which declare these names as built-ins
// and cannot contain thread-instrumented code.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#define LUMORA_PC reinterpret_cast<uintptr_t>(__builtin_return_address(0))
#define LUMORA_ACCESS_HOOKS(n)                                                                 \
    LUMORA_EMU_HIDDEN void __tsan_read##n(void* p) { on_access(p, n, false, LUMORA_PC); }      \
    LUMORA_EMU_HIDDEN void __tsan_write##n(void* p) { on_access(p, n, true, LUMORA_PC); }      \
    LUMORA_EMU_HIDDEN void __tsan_unaligned_read##n(void* p) {                                 \
        on_access(p, n, false, LUMORA_PC);                                                     \
    }                                                                                          \
    LUMORA_EMU_HIDDEN void __tsan_unaligned_write##n(void* p) {                                \
        on_access(p, n, true, LUMORA_PC);                                                      \
    }                                                                                          \
    LUMORA_EMU_HIDDEN void __tsan_volatile_read##n(void* p) { on_access(p, n, false, LUMORA_PC); } \
    LUMORA_EMU_HIDDEN void __tsan_volatile_write##n(void* p) { on_access(p, n, true, LUMORA_PC); }
LUMORA_ACCESS_HOOKS(1)
LUMORA_ACCESS_HOOKS(2)
LUMORA_ACCESS_HOOKS(4)
LUMORA_ACCESS_HOOKS(8)
LUMORA_ACCESS_HOOKS(16)
#undef LUMORA_ACCESS_HOOKS

LUMORA_EMU_HIDDEN void __tsan_read_range(void* p, unsigned long n) {
    if (n) on_access(p, n, false, LUMORA_PC);
}
LUMORA_EMU_HIDDEN void __tsan_write_range(void* p, unsigned long n) {
    if (n) on_access(p, n, true, LUMORA_PC);
}

LUMORA_EMU_HIDDEN void __tsan_init() { g_instrumented = true; }
LUMORA_EMU_HIDDEN void __tsan_func_entry(void*) {}
LUMORA_EMU_HIDDEN void __tsan_func_exit() {}
LUMORA_EMU_HIDDEN void __tsan_vptr_update(void**, void*) {}
LUMORA_EMU_HIDDEN void __tsan_vptr_read(void**) {}

// Atomics: performed sequentially consistent, whatever order was asked for.
#define LUMORA_SC __ATOMIC_SEQ_CST
#define LUMORA_ATOMIC_HOOKS(bits, T)                                                            \
    LUMORA_EMU_HIDDEN T __tsan_atomic##bits##_load(const volatile T* a, int) {                 \
        return __atomic_load_n(a, LUMORA_SC);                                                  \
    }                                                                                          \
    LUMORA_EMU_HIDDEN void __tsan_atomic##bits##_store(volatile T* a, T v, int) {              \
        __atomic_store_n(a, v, LUMORA_SC);                                                     \
    }                                                                                          \
    LUMORA_EMU_HIDDEN T __tsan_atomic##bits##_exchange(volatile T* a, T v, int) {              \
        return __atomic_exchange_n(a, v, LUMORA_SC);                                           \
    }                                                                                          \
    LUMORA_EMU_HIDDEN T __tsan_atomic##bits##_fetch_add(volatile T* a, T v, int) {             \
        return __atomic_fetch_add(a, v, LUMORA_SC);                                            \
    }                                                                                          \
    LUMORA_EMU_HIDDEN T __tsan_atomic##bits##_fetch_sub(volatile T* a, T v, int) {             \
        return __atomic_fetch_sub(a, v, LUMORA_SC);                                            \
    }                                                                                          \
    LUMORA_EMU_HIDDEN T __tsan_atomic##bits##_fetch_and(volatile T* a, T v, int) {             \
        return __atomic_fetch_and(a, v, LUMORA_SC);                                            \
    }                                                                                          \
    LUMORA_EMU_HIDDEN T __tsan_atomic##bits##_fetch_or(volatile T* a, T v, int) {              \
        return __atomic_fetch_or(a, v, LUMORA_SC);                                             \
    }                                                                                          \
    LUMORA_EMU_HIDDEN T __tsan_atomic##bits##_fetch_xor(volatile T* a, T v, int) {             \
        return __atomic_fetch_xor(a, v, LUMORA_SC);                                            \
    }                                                                                          \
    LUMORA_EMU_HIDDEN T __tsan_atomic##bits##_fetch_nand(volatile T* a, T v, int) {            \
        return __atomic_fetch_nand(a, v, LUMORA_SC);                                           \
    }                                                                                          \
    LUMORA_EMU_HIDDEN int __tsan_atomic##bits##_compare_exchange_strong(volatile T* a, T* c,   \
                                                                        T v, int, int) {       \
        return __atomic_compare_exchange_n(a, c, v, false, LUMORA_SC, LUMORA_SC);              \
    }                                                                                          \
    LUMORA_EMU_HIDDEN int __tsan_atomic##bits##_compare_exchange_weak(volatile T* a, T* c,     \
                                                                      T v, int, int) {         \
        return __atomic_compare_exchange_n(a, c, v, true, LUMORA_SC, LUMORA_SC);               \
    }                                                                                          \
    LUMORA_EMU_HIDDEN T __tsan_atomic##bits##_compare_exchange_val(volatile T* a, T c, T v,    \
                                                                   int, int) {                 \
        __atomic_compare_exchange_n(a, &c, v, false, LUMORA_SC, LUMORA_SC);                    \
        return c;                                                                              \
    }
LUMORA_ATOMIC_HOOKS(8, uint8_t)
LUMORA_ATOMIC_HOOKS(16, uint16_t)
LUMORA_ATOMIC_HOOKS(32, uint32_t)
LUMORA_ATOMIC_HOOKS(64, uint64_t)
#undef LUMORA_ATOMIC_HOOKS

LUMORA_EMU_HIDDEN void __tsan_atomic_thread_fence(int) { __atomic_thread_fence(LUMORA_SC); }
LUMORA_EMU_HIDDEN void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(LUMORA_SC); }
#undef LUMORA_SC
#endif

}  // extern "C"
