/*
 * Builds argument arrays inside guarded blocks and checks after a call that only permitted bytes
 * changed. Each builder method goes through add, which allocates one block per argument and gives
 * every element a cell state; the freeze and hole methods then tighten those states by name. arm
 * copies the blocks and poisons the guards, the routine runs on the returned pointers, and verify
 * lifts the poison and compares. Arguments and cell states must therefore be complete before arm.
 */
#include "contracts/guarded_frame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
#define KAVREL_CONTRACTS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVREL_CONTRACTS_ASAN 1
#endif
#endif
#ifdef KAVREL_CONTRACTS_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kavrel::contracts {

namespace {

// The block comes from new[], so a multiple of 8 keeps the first double aligned; it also fits the
// 8-byte granules in which AddressSanitizer tracks memory.
constexpr std::size_t kCanaryBytes = 64;    // on each side of every array; a multiple of 8
constexpr unsigned char kGuardByte = 0xC5;  // canaries and holes

void poison_range(const unsigned char* p, std::size_t n, bool on) {
#ifdef KAVREL_CONTRACTS_ASAN
    if (n == 0) return;
    if (on) {
        ASAN_POISON_MEMORY_REGION(p, n);
    } else {
        ASAN_UNPOISON_MEMORY_REGION(p, n);
    }
#else
    (void)p, (void)n, (void)on;
#endif
}

}  // namespace

double junk_double(std::size_t k) { return -7.25e13 - static_cast<double>(k % 97); }
int junk_int(std::size_t k) { return -1'000'003 - static_cast<int>(k % 89); }

unsigned char* Frame::Arg::data() const { return block.get() + kCanaryBytes; }
std::size_t Frame::Arg::block_size() const { return 2 * kCanaryBytes + count * elem_size; }

Frame::~Frame() {
    // Covers a frame that dies between arm and verify: the poison is lifted while args_ still owns
    // the blocks, since members are destroyed after this body.
    if (armed_) poison(false);
}

// Each Arg sits behind a unique_ptr, so the returned reference and the data pointers handed out
// stay valid while args_ grows. Names should be unique, as find stops at the first match.
Frame::Arg& Frame::add(const std::string& name, Role role, std::size_t elem_size,
                       std::size_t count) {
    auto arg = std::make_unique<Arg>();
    arg->name = name;
    arg->role = role;
    arg->elem_size = elem_size;
    arg->count = count;
    arg->block = std::make_unique<unsigned char[]>(arg->block_size());
    // The data part gets the guard byte too, so an element that becomes a hole without being
    // filled already holds it.
    std::memset(arg->block.get(), kGuardByte, arg->block_size());
    const Cell initial = role == Role::In       ? Cell::Frozen
                         : role == Role::Unread ? Cell::Hole
                                                : Cell::Writable;
    arg->cells.assign(count, initial);
    args_.push_back(std::move(arg));
    return *args_.back();
}

Frame::Arg& Frame::find(const std::string& name) {
    for (auto& arg : args_) {
        if (arg->name == name) return *arg;
    }
    ADD_FAILURE() << "contract table names an unknown argument '" << name << "'";
    // This Arg has count 0, so the loops in freeze and hole_matrix do nothing and the test goes on
    // after the recorded failure.
    static Arg none;
    return none;
}

double* Frame::matrix(const std::string& name, Role role, int ld, int rows, int cols,
                      const std::function<double(int, int)>& fill) {
    // A non-positive ld or cols gives no elements, yet the block still holds both canaries, so the
    // returned pointer is not null.
    const std::size_t count = ld > 0 && cols > 0 ? std::size_t(ld) * std::size_t(cols) : 0;
    Arg& arg = add(name, role, sizeof(double), count);
    auto* d = reinterpret_cast<double*>(arg.data());
    // An empty fill means junk for In and InOut too; calling an empty std::function would throw.
    const bool junk = role == Role::Out || role == Role::Scratch || !fill;
    for (int j = 1; j <= cols; ++j) {
        for (int i = 1; i <= ld; ++i) {
            // Column-major offset: with ld = 3, rows = 2 and cols = 2, offsets 2 and 5 become
            // holes, whatever the role.
            const std::size_t k = std::size_t(i - 1) + std::size_t(j - 1) * std::size_t(ld);
            if (i > rows) {
                arg.cells[k] = Cell::Hole;  // keeps the guard bytes
            } else {
                d[k] = junk ? junk_double(k) : fill(i, j);
            }
        }
    }
    return d;
}

double* Frame::stack(const std::string& name, Role role, int rows, int cols, int nmat,
                     const std::function<double(int, int, int)>& fill) {
    const std::size_t count = rows > 0 && cols > 0 && nmat > 0
                                  ? std::size_t(rows) * std::size_t(cols) * std::size_t(nmat)
                                  : 0;
    Arg& arg = add(name, role, sizeof(double), count);
    auto* d = reinterpret_cast<double*>(arg.data());
    const bool junk = role == Role::Out || role == Role::Scratch || !fill;
    // k runs on through all three loops, so rows vary fastest and matrices slowest: with rows = 2
    // and cols = 3, element (1, 2, 2) lies at offset 0 + 2 + 6 = 8.
    std::size_t k = 0;
    for (int m = 1; m <= nmat && count > 0; ++m) {
        for (int j = 1; j <= cols; ++j) {
            for (int i = 1; i <= rows; ++i, ++k) d[k] = junk ? junk_double(k) : fill(i, j, m);
        }
    }
    return d;
}

double* Frame::vector(const std::string& name, Role role, int count,
                      const std::function<double(int)>& fill) {
    const std::size_t n = count > 0 ? std::size_t(count) : 0;
    Arg& arg = add(name, role, sizeof(double), n);
    auto* d = reinterpret_cast<double*>(arg.data());
    const bool junk = role == Role::Out || role == Role::Scratch || !fill;
    for (std::size_t k = 0; k < n; ++k) d[k] = junk ? junk_double(k) : fill(int(k) + 1);
    return d;
}

int* Frame::ivector(const std::string& name, Role role, int count,
                    const std::function<int(int)>& fill) {
    const std::size_t n = count > 0 ? std::size_t(count) : 0;
    Arg& arg = add(name, role, sizeof(int), n);
    auto* d = reinterpret_cast<int*>(arg.data());
    const bool junk = role == Role::Out || role == Role::Scratch || !fill;
    for (std::size_t k = 0; k < n; ++k) d[k] = junk ? junk_int(k) : fill(int(k) + 1);
    return d;
}

double* Frame::vector(const std::string& name, Role role, const std::vector<double>& values) {
    return vector(name, role, int(values.size()), [&](int i) { return values[i - 1]; });
}

int* Frame::ivector(const std::string& name, Role role, const std::vector<int>& values) {
    return ivector(name, role, int(values.size()), [&](int i) { return values[i - 1]; });
}

double* Frame::scalar(const std::string& name, Role role, double value) {
    return vector(name, role, 1, [=](int) { return value; });
}

int* Frame::iscalar(const std::string& name, Role role, int value) {
    return ivector(name, role, 1, [=](int) { return value; });
}

int* Frame::unread(const std::string& name) {
    // Without a fill step the element keeps its guard bytes, which verify expects to find again.
    return reinterpret_cast<int*>(add(name, Role::Unread, sizeof(int), 1).data());
}

void Frame::freeze(const std::string& name, const std::function<bool(std::size_t)>& keep) {
    Arg& arg = find(name);
    for (std::size_t k = 0; k < arg.count; ++k) {
        // Only Writable cells change, so holes stay holes and repeated calls add up; no method
        // turns a frozen cell back.
        if (arg.cells[k] == Cell::Writable && keep(k)) arg.cells[k] = Cell::Frozen;
    }
}

void Frame::freeze(const std::string& name) {
    freeze(name, [](std::size_t) { return true; });
}

void Frame::freeze_matrix(const std::string& name, int ld,
                          const std::function<bool(int, int)>& keep) {
    freeze(name, [&](std::size_t k) {
        // With ld = 3, offset 4 maps to (2, 2). ld must be the one given to matrix; it is not used
        // as a divisor when the argument has no elements.
        return keep(int(k % std::size_t(ld)) + 1, int(k / std::size_t(ld)) + 1);
    });
}

void Frame::hole_matrix(const std::string& name, int ld,
                        const std::function<bool(int, int)>& pick) {
    Arg& arg = find(name);
    for (std::size_t k = 0; k < arg.count; ++k) {
        if (!pick(int(k % std::size_t(ld)) + 1, int(k / std::size_t(ld)) + 1)) continue;
        // Replaces Frozen as well as Writable. The memset below wipes the entry value, so this
        // must precede arm, whose snapshot would otherwise hold the old bytes.
        arg.cells[k] = Cell::Hole;
        std::memset(arg.data() + k * arg.elem_size, kGuardByte, arg.elem_size);
    }
}

void Frame::only_written(std::initializer_list<std::string> names) {
    for (auto& arg : args_) {
        bool listed = false;
        for (const auto& name : names) listed = listed || name == arg->name;
        if (!listed) freeze(arg->name);
    }
}

void Frame::poison(bool on) {
    for (auto& arg : args_) {
        if (!on) {
            poison_range(arg->block.get(), arg->block_size(), false);
            continue;
        }
        poison_range(arg->block.get(), kCanaryBytes, on);
        poison_range(arg->data() + arg->count * arg->elem_size, kCanaryBytes, on);
        for (std::size_t k = 0; k < arg->count; ++k) {
            if (arg->cells[k] == Cell::Hole) {
                poison_range(arg->data() + k * arg->elem_size, arg->elem_size, on);
            }
        }
    }
}

void Frame::arm() {
    for (auto& arg : args_) {
        // The copy must come before poison, because it reads canaries and holes, which
        // AddressSanitizer would then report.
        arg->snapshot.assign(arg->block.get(), arg->block.get() + arg->block_size());
    }
    poison(true);
    armed_ = true;
}

void Frame::verify(const std::string& context) {
    // Lifted first, since the comparisons below read the guarded bytes themselves. The snapshots
    // come from arm, which must have run after the last argument was added.
    if (armed_) poison(false);
    armed_ = false;
    for (auto& arg : args_) {
        const unsigned char* now = arg->block.get();
        const unsigned char* was = arg->snapshot.data();
        if (std::memcmp(now, was, kCanaryBytes) != 0) {
            ADD_FAILURE() << context << ": write below argument '" << arg->name << "'";
        }
        // For 3 doubles the upper canary starts at byte 64 + 24 = 88 and ends at 152.
        const std::size_t tail = kCanaryBytes + arg->count * arg->elem_size;
        if (std::memcmp(now + tail, was + tail, kCanaryBytes) != 0) {
            ADD_FAILURE() << context << ": write past the end of argument '" << arg->name
                          << "' (" << arg->count << " elements)";
        }
        int reported = 0;
        for (std::size_t k = 0; k < arg->count; ++k) {
            if (arg->cells[k] == Cell::Writable) continue;
            const std::size_t at = kCanaryBytes + k * arg->elem_size;
            // Comparing bytes rather than values lets an untouched NaN pass and catches 0.0 turned
            // into -0.0; rewriting identical bits counts as unchanged.
            if (std::memcmp(now + at, was + at, arg->elem_size) == 0) continue;
            if (++reported > 5) continue;  // the first few say enough
            ADD_FAILURE() << context << ": argument '" << arg->name << "' element " << k
                          << (arg->cells[k] == Cell::Hole ? " (outside the used rows)"
                                                          : " (must stay unchanged)")
                          << " was changed";
        }
    }
}

}  // namespace kavrel::contracts
