// libFuzzer entry point: the Extended Clipboard's parser and the worker's handling of its messages.
#include "clipboard_runs.h"
#include "fuzz_target_main.h"

VNCDRIVE_FUZZ_TARGET(vfuzz::run_extended_clipboard)
