// libFuzzer entry point: the test server's side: client-to-server messages after its handshake.
#include "fuzz_target_main.h"

VNCDRIVE_FUZZ_TARGET(vfuzz::run_server_messages)
