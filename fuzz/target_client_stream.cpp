// libFuzzer entry point: the server-to-client stream after a completed handshake.
#include "fuzz_target_main.h"

VNCDRIVE_FUZZ_TARGET(vfuzz::run_client_stream)
