// libFuzzer entry point: the server-to-client stream after a completed handshake, read by the
// receive worker from memory.
#include "fuzz_target_main.h"

VNCDRIVE_FUZZ_TARGET(vfuzz::run_client_stream)
