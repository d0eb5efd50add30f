// libFuzzer entry point: VeNCrypt's version exchange, sub-type list, choice and acceptance.
#include "fuzz_target_main.h"
#include "vencrypt_runs.h"

VNCDRIVE_FUZZ_TARGET(vfuzz::run_vencrypt)
