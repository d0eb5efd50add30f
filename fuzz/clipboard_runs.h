// The Extended Clipboard target's run, shared by its libFuzzer entry point and the regression
// test: the parser over bytes in memory, then the same message through the receive worker.
#ifndef VNCDRIVE_FUZZ_CLIPBOARD_RUNS_H
#define VNCDRIVE_FUZZ_CLIPBOARD_RUNS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vfuzz {

// Input: a limit byte (the parser's largest text is 16 + 64 * it bytes), then the payload of one
// extended ServerCutText (the flags word and what follows). "" when every check held.
std::string run_extended_clipboard(const uint8_t *data, size_t n);

}  // namespace vfuzz

#endif
