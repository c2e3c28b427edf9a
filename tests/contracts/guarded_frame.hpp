// Guarded argument frames for contract tests of the C entry points.
//
// Every array argument is allocated at exactly its declared size and surrounded by canary
// regions; rows of a matrix beyond its logical row count (leading dimension larger than the
// order) and other elements a routine must never touch are canaries too ("holes"). Under
// AddressSanitizer the canaries are poisoned, so even a read of them is reported; in every
// build their bits are compared after the call. Elements the routine may only read, or must
// leave alone in the case at hand, are "frozen": their bits must come back unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace kavrel::contracts {

// The argument's role in the routine's contract.
enum class Role {
    In,       // only read: every element frozen
    Out,      // written (its entry content is junk)
    InOut,    // read and written
    Scratch,  // work space: junk on entry, anything on exit
    Unread,   // an argument position the routine never reads or writes: all holes
};

class Frame {
public:
    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame();

    // A matrix(ld, cols) of doubles, rows 1..rows in use; rows rows+1..ld are holes.
    // fill(i, j) gives the entry value of element (i, j), 1-based; Out and Scratch arrays get
    // junk regardless.
    double* matrix(const std::string& name, Role role, int ld, int rows, int cols,
                   const std::function<double(int, int)>& fill = {});
    // A stack(rows, cols, nmat) of doubles; fill(i, j, k).
    double* stack(const std::string& name, Role role, int rows, int cols, int nmat,
                  const std::function<double(int, int, int)>& fill = {});
    double* vector(const std::string& name, Role role, int count,
                   const std::function<double(int)>& fill = {});
    int* ivector(const std::string& name, Role role, int count,
                 const std::function<int(int)>& fill = {});
    // Copies of caller-built contents (exactly values.size() elements).
    double* vector(const std::string& name, Role role, const std::vector<double>& values);
    int* ivector(const std::string& name, Role role, const std::vector<int>& values);
    double* scalar(const std::string& name, Role role, double value = 0.0);
    int* iscalar(const std::string& name, Role role, int value = 0);
    int* unread(const std::string& name);

    // Restrict what may change in this case.
    // Freeze elements (0-based offsets) of an argument for which keep(offset) is true.
    void freeze(const std::string& name, const std::function<bool(std::size_t)>& keep);
    void freeze(const std::string& name);
    // Elements (i, j) of a matrix argument with leading dimension ld.
    void freeze_matrix(const std::string& name, int ld, const std::function<bool(int, int)>& keep);
    // Make elements holes: never to be read or written by the routine (the strict lower
    // triangle that a routine documents as never read, for instance).
    void hole_matrix(const std::string& name, int ld, const std::function<bool(int, int)>& pick);
    // Freeze every argument not named: for cases that must write only the listed stores.
    void only_written(std::initializer_list<std::string> names);

    // Arms the guards (ASan poisoning) and takes the snapshot; call just before the routine.
    void arm();
    // Disarms the guards and reports every changed canary or frozen element.
    void verify(const std::string& context);

private:
    enum class Cell : unsigned char { Writable, Frozen, Hole };
    struct Arg {
        std::string name;
        Role role;
        std::size_t elem_size = 0;
        std::size_t count = 0;
        std::unique_ptr<unsigned char[]> block;  // canary, data, canary
        std::vector<Cell> cells;
        std::vector<unsigned char> snapshot;     // whole block, taken by arm()
        unsigned char* data() const;
        std::size_t block_size() const;
    };

    Arg& add(const std::string& name, Role role, std::size_t elem_size, std::size_t count);
    Arg& find(const std::string& name);
    void poison(bool on);

    std::vector<std::unique_ptr<Arg>> args_;
    bool armed_ = false;
};

// Junk for Out and Scratch arrays: finite, recognisable, never a plausible result.
double junk_double(std::size_t k);
int junk_int(std::size_t k);

}  // namespace kavrel::contracts
