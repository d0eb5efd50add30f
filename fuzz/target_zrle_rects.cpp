// libFuzzer entry point: ZRLE rectangles whose tile data the driver compresses on one zlib stream.
#include "fuzz_target_main.h"

VNCDRIVE_FUZZ_TARGET(vfuzz::run_zrle_rects)
