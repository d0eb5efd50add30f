// libFuzzer entry point: the receive worker with scancodes and screen layouts announced, over the
// server's bytes from memory.
#include "fuzz_target_main.h"

VNCDRIVE_FUZZ_TARGET(vfuzz::run_client_extensions)
