// Seed inputs of the fuzz targets, built with the tests' own encoders: valid streams of every
// message type and encoding, rectangles of every decoder, handshakes of every version and security
// path, ZRLE tiles of every kind and test-server sessions in each mode.
#ifndef VNCDRIVE_FUZZ_SEED_INPUTS_H
#define VNCDRIVE_FUZZ_SEED_INPUTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace vfuzz {

struct SeedInput {
    std::string target;  // the target's name (fuzz_<target>)
    std::string name;
    std::vector<uint8_t> bytes;
};

std::vector<SeedInput> seed_inputs();

}  // namespace vfuzz

#endif
