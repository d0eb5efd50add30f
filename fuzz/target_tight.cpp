// libFuzzer entry point: Tight rectangles as sent (zlib data compressed), decoded from memory and
// in pieces (see decoder_runs.h).
#include "fuzz_target_main.h"

VNCDRIVE_FUZZ_TARGET(vfuzz::run_tight)
