// The library's ABI: exactly the 36 entry points are exported, undecorated, and a host can
// bind each of them by name with dlopen/dlsym.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include "kavrel/kavrel.h"

namespace {

const std::set<std::string>& entry_points() {
    static const std::set<std::string> names = {
#define KAVREL_ENTRY(name, nargs, returns) #name,
#include "exports/entry_points.inc"
#undef KAVREL_ENTRY
    };
    return names;
}

// Defined symbols of the library's dynamic symbol table, read with nm; absolute symbols
// (the version node) are not code or data and are left out.
std::set<std::string> defined_dynamic_symbols(const std::string& path) {
    std::set<std::string> symbols;
    const std::string command = "nm -D --defined-only --format=posix '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return symbols;
    char name[512], type[8];
    char rest[512];
    while (std::fscanf(pipe, "%511s %7s%511[^\n]", name, type, rest) >= 2) {
        if (std::string(type) == "A") continue;
        std::string symbol(name);
        if (auto at = symbol.find('@'); at != std::string::npos) symbol.resize(at);
        symbols.insert(symbol);
    }
    pclose(pipe);
    return symbols;
}

}  // namespace

TEST(Exports, DynamicSymbolTableHoldsExactlyTheEntryPoints) {
    EXPECT_EQ(entry_points().size(), 36u);
    EXPECT_EQ(defined_dynamic_symbols(KAVREL_LIBRARY_PATH), entry_points());
}

TEST(Exports, NothingButEntryPointsIsExported) {
    for (const auto& symbol : defined_dynamic_symbols(KAVREL_LIBRARY_PATH)) {
        EXPECT_TRUE(entry_points().count(symbol)) << symbol;
    }
}

TEST(Exports, EveryEntryPointBindsByNameThroughDlopen) {
    void* library = dlopen(KAVREL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const auto& name : entry_points()) {
        EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
    }
    EXPECT_EQ(dlsym(library, "_ZN6kavrel6linalg9lu_factorENS_10MatrixViewIdEEiNS_10VectorViewIiEERd"), nullptr);

    // Call through the bound address the way ctypes or R's .C would.
    using Inverse = void (*)(double*, const int*, const int*, double*, int*, double*);
    auto inverse = reinterpret_cast<Inverse>(dlsym(library, "inverse_"));
    ASSERT_NE(inverse, nullptr);
    const int n = 2, ld = 3;  // leading dimension larger than the order
    double a[6] = {4, 2, -7, 1, 3, -7};
    double ainv[6] = {-9, -9, -9, -9, -9, -9};
    int piv[2] = {0, 0};
    double logdet = 0;
    inverse(a, &n, &ld, ainv, piv, &logdet);
    EXPECT_DOUBLE_EQ(logdet, std::log(10.0));
    EXPECT_DOUBLE_EQ(ainv[0] * 4 + ainv[3] * 2, 1.0);
    EXPECT_EQ(ainv[2], -9);  // row 3 lies outside the order and is never written
    EXPECT_EQ(a[5], -7);
    dlclose(library);
}
