// libFuzzer entry point: Tight rectangles whose data the driver compresses on the four streams
// the control bytes name, kept across the rectangles.
#include "fuzz_target_main.h"

VNCDRIVE_FUZZ_TARGET(vfuzz::run_tight_rects)
