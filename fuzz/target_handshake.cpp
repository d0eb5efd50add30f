// libFuzzer entry point: the handshake: greeting, security, refusal reasons, ServerInit and desktop
// name.
#include "fuzz_target_main.h"

VNCDRIVE_FUZZ_TARGET(vfuzz::run_handshake)
