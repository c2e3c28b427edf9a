#include "support/peers.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace kavrel_bench {

const Lapack& reference_lapack() {
    static const Lapack lapack{&::dgetrf_, &::dgetrs_, &::dgetri_, &::dsyev_};
    return lapack;
}

namespace {

void* symbol(void* handle, const char* name) {
    void* f = dlsym(handle, name);
    if (f == nullptr) {
        std::fprintf(stderr, "kavrel_bench: %s not found in %s\n", name, KAVREL_OPENBLAS_PATH);
        std::abort();
    }
    return f;
}

Lapack open_openblas() {
    // One thread, for a fair comparison with the single-threaded routines.
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    void* handle = dlopen(KAVREL_OPENBLAS_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (handle == nullptr) {
        std::fprintf(stderr, "kavrel_bench: cannot open %s: %s\n", KAVREL_OPENBLAS_PATH, dlerror());
        std::abort();
    }
    if (void* set = dlsym(handle, "openblas_set_num_threads")) reinterpret_cast<void (*)(int)>(set)(1);
    return Lapack{reinterpret_cast<decltype(&::dgetrf_)>(symbol(handle, "dgetrf_")),
                  reinterpret_cast<decltype(&::dgetrs_)>(symbol(handle, "dgetrs_")),
                  reinterpret_cast<decltype(&::dgetri_)>(symbol(handle, "dgetri_")),
                  reinterpret_cast<decltype(&::dsyev_)>(symbol(handle, "dsyev_"))};
}

}  // namespace

const Lapack& openblas_lapack() {
    static const Lapack lapack = open_openblas();
    return lapack;
}

double noise(int i, int j, int salt) {
    std::uint64_t z = (std::uint64_t(std::uint32_t(i)) << 40) ^
                      (std::uint64_t(std::uint32_t(j)) << 20) ^ std::uint32_t(salt) ^
                      0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return double(z >> 11) * 0x1.0p-52 - 1.0;
}

std::vector<double> general_matrix(int n, int salt) {
    std::vector<double> a(std::size_t(n) * n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) a[i + std::size_t(j) * n] = noise(i, j, salt) + (i == j ? 2.0 * n : 0.0);
    return a;
}

std::vector<double> spd_matrix(int n, int salt) {
    std::vector<double> m(std::size_t(n) * n);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k) {
            double s = 0.0;
            for (int t = 0; t < n; ++t) s += noise(i, t, salt) * noise(k, t, salt);
            m[i + std::size_t(k) * n] = s / n + (i == k ? 1.0 : 0.0);
        }
    return m;
}

}  // namespace kavrel_bench
