// One run of the VeNCrypt target: the client's side of VeNCrypt's version exchange, the server's
// sub-type list, the choice and the server's acceptance, over bytes in memory (no socket, no TLS).
//
// Input layout:
//   byte 0   the client's choice: bits 0-2 pick one of eight preference lists, bit 3 allows
//            anonymous TLS
//   then     the server's bytes after security type 19 was chosen: its version (2), the
//            version's acceptance (1), the sub-type count (1) and list (4 each), the sub-type's
//            acceptance (1)
// The checks: the reads stay within the input, the client answers the version with 0.2 and
// nothing else, the list kept is the one sent, the sub-type chosen is listed, among the
// preferences, anonymous only when allowed and the first such; what is written after the version
// is exactly that sub-type; a failure always has its text.
#ifndef VNCDRIVE_FUZZ_VENCRYPT_RUNS_H
#define VNCDRIVE_FUZZ_VENCRYPT_RUNS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vfuzz {

std::string run_vencrypt(const uint8_t *data, size_t n);

}  // namespace vfuzz

#endif
