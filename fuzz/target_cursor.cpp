// libFuzzer entry point: Cursor and X Cursor shapes, parsed from memory and in pieces (see
// cursor_run.h).
#include "cursor_run.h"
#include "fuzz_target_main.h"

VNCDRIVE_FUZZ_TARGET(vfuzz::run_cursor)
